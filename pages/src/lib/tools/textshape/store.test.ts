import { describe, expect, it } from 'vitest';
import type { ToolPagePorts } from '../../kit/frame/ports';
import { DeliverMode } from '../../kit/variant/pairing';
import type { MediaClient } from '../../media/client';
import type { Media, TextShapeDeliverMediaRequest } from '../../media/types';
import { FakeVideoElement } from '../../testing/fakes';
import type { TextLayout } from './layout';
import { toTextItem, type TextMeasure, type TextStyle } from './model.svelte';
import { TextShapeWorkspace } from './store.svelte';

// Text measured as 0.5 × size per character wide and 1 × size high per line, its ink
// starting 3 px right of the text's corner and 2 px below it.
const measure: TextMeasure = {
  layout: (s: TextStyle): TextLayout => {
    const lines = s.text.split('\n');
    const width = Math.max(...lines.map((l) => [...l].length)) * s.fontSize * 0.5;
    return { glyphs: [], widths: [], ink: { x: 3, y: 2, width, height: lines.length * s.fontSize } };
  },
  ensureFont: async () => {}
};

function media(id: string, duration: number, dir = '/m'): Media {
  return {
    id, type: 'video', infoSum: '', audioCount: 1, videoCount: 1, audioCaches: null,
    original: { absPath: `${dir}/${id}.mp4`, dir, base: `${id}.mp4`, ext: '.mp4', name: id, size: 1 },
    info: { format: { duration: duration + 0.05 }, audioStreams: [], videoStreams: [{ width: 1080, height: 1920, duration } as never] }
  };
}

function setup(imports: Media[][] = [[media('v1', 10), media('v2', 8)]]) {
  const sent: TextShapeDeliverMediaRequest[] = [];
  let ids = 0;
  const batch = {
    exportFolder: () => '/exports',
    outputMode: () => 'flat',
    checkExportFolder: async () => true,
    makeFolder: async () => {},
    progress: { open() {}, update() {}, close() {} },
    published: [] as unknown[],
    publish(_e: unknown, r: unknown) {
      this.published.push(r);
    }
  };
  const frame: Partial<ToolPagePorts> = {
    media: { createAssets: (async () => imports.shift() ?? []) as unknown as ToolPagePorts['media']['createAssets'] },
    progress: { open() {}, update() {}, close() {} },
    toSrc: (p) => 'asset://' + p,
    batch
  };
  const client = {
    textShape: {
      deliverMedia: async (r: TextShapeDeliverMediaRequest) => {
        sent.push(r);
        return { ok: true as const, payload: { outputPath: '' } };
      }
    }
  } as unknown as Pick<MediaClient, 'textShape'>;
  const w = new TextShapeWorkspace({
    measure,
    client,
    frame,
    newId: () => `id-${++ids}`,
    random: () => 0,
    createVideo: () => new FakeVideoElement() as unknown as HTMLVideoElement
  });
  return { w, sent, batch };
}

describe('import', () => {
  it('new items end at the longest video of the latest import; items made earlier keep their times', async () => {
    const { w } = setup([[media('a', 10), media('b', 12.5)], [media('c', 4)]]);
    await w.importAssets(['/m']);
    expect(w.maxDuration).toBe(12.5);
    const first = await w.addTextItem();
    expect([first.timeStart, first.timeEnd]).toEqual([0, 12.5]);
    await w.importAssets(['/n']);
    expect(w.maxDuration).toBe(4);
    expect((await w.addTextItem()).timeEnd).toBe(4);
    expect(first.timeEnd).toBe(12.5);
    expect(w.tasks.map((t) => t.id)).toEqual(['a', 'b', 'c']);
    expect(w.currentTask?.id).toBe('a');
  });
});

describe('preview video', () => {
  it('a replaced preview releases its old element; the new one gives the frame size', async () => {
    const videos: FakeVideoElement[] = [];
    const { w } = setup();
    const make = () => {
      const v = Object.assign(new FakeVideoElement(), { videoWidth: 1080, videoHeight: 1920 });
      videos.push(v);
      return v as unknown as HTMLVideoElement;
    };
    const ws = new TextShapeWorkspace({ measure, createVideo: make, frame: (w as unknown as { ports: Partial<ToolPagePorts> }).ports });
    await ws.importAssets(['/m']);
    expect(videos).toHaveLength(1);
    videos[0].loaded();
    expect([ws.videoReady, ws.frameSize.width, ws.frameSize.height]).toEqual([true, 1080, 1920]);
    ws.setCurrentTask('v2');
    expect(videos.map((v) => v.released)).toEqual([true, false]);
    expect(ws.videoReady).toBe(false);
    ws.deleteTask('v2');
    ws.deleteTask('v1');
    expect(videos[1].released).toBe(true);
    expect(ws.videoElement).toBeNull();
  });
});

describe('items', () => {
  it('makes new items with the start values, the scaled box and the text at its corner', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    expect(item).toMatchObject({
      name: '文字 1', text: '文字 1', align: 'left', fontFamily: '阿里妈妈东方大楷', fontWeight: 400, fontSize: 96,
      fill: '#ee0000', stroke: 0, strokeFill: '#ffffff', showBackground: false, backgroundFill: '#66ccff',
      backgroundScaleXPercentage: 1, backgroundScaleYPercentage: 1, x: 0, y: 0, textOffsetX: 0, textOffsetY: 0
    });
    // "文字 1" is 4 characters: 192 × 96, grown by 1 % each way.
    expect(item.boxWidth).toBeCloseTo(193.92);
    expect(item.boxHeight).toBeCloseTo(96.96);
    expect(w.currentVariantGroup.currentItem).toBe(item);
    const second = await w.addTextItem();
    expect(second.name).toBe('文字 2');
    expect(w.currentVariantGroup.currentItem).toBe(item);
  });

  it('refuses the 101st item of a group; variant groups count their own', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    for (let i = 0; i < 100; i++) await w.addTextItem();
    await expect(w.addTextItem()).rejects.toThrow('最多添加100个文字');
    w.createVariantGroup();
    w.setCurrentGroup('裂变组 1');
    await expect(w.addTextItem()).rejects.toThrow('最多添加100个文字');
    w.currentVariantGroup.deleteTextItem(w.currentVariantGroup.textItems[5].id);
    expect((await w.addTextItem()).name).toBe('文字 101');
  });

  it('keeps the box rules of the panel: text, size, percentages, resize', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    w.setText(item, 'ab\ncd');
    // 96 × 192 text, bordered box 1 %: 96 + 2 × 1.92, 192 + 2 × 1.92; centred.
    expect([item.boxWidth, item.boxHeight]).toEqual([99.84, 195.84]);
    expect([item.textOffsetX, item.textOffsetY].map((v) => Number(v.toFixed(2)))).toEqual([1.92, 1.92]);
    w.setBackgroundPercentage(item, 'x', 50);
    expect(item.boxWidth).toBe(96 + 192);
    expect(item.boxHeight).toBe(195.84);
    w.setFontSize(item, 48);
    expect([item.boxWidth, item.boxHeight]).toEqual([48 * 1.5, 96 * 1.01]);
    w.endResize(item, 1.5);
    expect(item.fontSize).toBe(72);
    expect([item.boxWidth, item.boxHeight]).toEqual([72 + 2 * 144 * 0.5, 144 + 2 * 144 * 0.01]);
    expect(item.textOffsetX).toBe(72);
    expect(() => w.setFontSize(item, Number.NaN)).toThrow('字号必须大于0');
    w.setText(item, 'x'.repeat(250));
    expect(item.text).toHaveLength(200);
  });

  it('refuses a typed colour that is not one, and keeps the last good one', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    expect(() => w.setColour(item, 'fill', 'red')).toThrow('请输入正确的颜色');
    expect(() => w.setColour(item, 'backgroundFill', "#ee0000':drawbox")).toThrow('请输入正确的颜色');
    expect(item.fill).toBe('#ee0000');
    w.setColour(item, 'strokeFill', '00FF00');
    expect(item.strokeFill).toBe('#00ff00');
  });

  it('keeps a dragged item inside the frame', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    item.boxWidth = 300;
    w.endDrag(item, { x: 900, y: -10 });
    expect([item.x, item.y]).toEqual([780, 0]);
  });
});

describe('time fields', () => {
  it.each([
    ['start', '1:05', [65, 80]],
    ['end', '1:10', [0, 70]],
    ['start', '0:00:02', [2, 80]],
    ['end', '2:00', [0, 90]],
    ['start', '1:30', [80, 80]],
    ['start', 'a:b', [0, 80]],
    ['start', '1:', [0, 80]]
  ] as const)('%s "%s" → %j', async (which, text, times) => {
    const { w } = setup([[media('long', 90)]]);
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    item.timeEnd = 80;
    w.commitTimeField(item, which, text);
    expect([item.timeStart, item.timeEnd]).toEqual(times);
  });

  it.each(['65', '1:2:3:4', ''])('refuses "%s" with "请输入正确的时间格式", changing nothing', async (text) => {
    const { w } = setup([[media('long', 90)]]);
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    expect(() => w.commitTimeField(item, 'start', text)).toThrow('请输入正确的时间格式');
    expect([item.timeStart, item.timeEnd]).toEqual([0, 90]);
  });

  it('takes a shown time back whole: 2.34 shows 00:02 and becomes 2', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    w.setTimesFromSlider(item, 2.34, 7.891);
    expect([item.timeStart, item.timeEnd]).toEqual([2.3, 7.9]);
    item.timeStart = 2.34;
    w.commitTimeField(item, 'start', '00:02');
    expect(item.timeStart).toBe(2);
  });
});

describe('variant groups', () => {
  it('derives family, weight and colours, numbering groups without reuse', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    item.x = 10;
    item.y = 20;
    const g1 = w.createVariantGroup();
    expect(g1.name).toBe('裂变组 1');
    expect(g1.textItems[0]).toMatchObject({
      name: '文字 1', fontFamily: '标小智龙珠体', fontWeight: 400, fill: '#EE7700', strokeFill: '#FFFFFF', backgroundFill: '#6680FF',
      x: 10, y: 20, boxWidth: item.boxWidth
    });
    expect(g1.currentItem).toBe(g1.textItems[0]);
    expect(w.currentVariantGroup.name).toBe('标准组');
    const g2 = w.createVariantGroup();
    expect(g2.textItems[0]).toMatchObject({ fontFamily: '仓耳舒圆体', fontWeight: 400, fill: '#EEEE00' });
    // Removing 裂变组 1 and creating again: 裂变组 3, made with r = 2 like 裂变组 2.
    w.setCurrentGroup('裂变组 1');
    w.deleteVariantGroup('裂变组 1');
    expect(w.currentVariantGroup.name).toBe('标准组');
    expect(w.handlesOn).toBeNull();
    const g3 = w.createVariantGroup();
    expect(g3.name).toBe('裂变组 3');
    expect(g3.textItems[0].fontFamily).toBe('仓耳舒圆体');
    w.deleteVariantGroup('标准组');
    expect(w.variantGroups.map((g) => g.name)).toEqual(['标准组', '裂变组 2', '裂变组 3']);
  });

  it('"Invalid hex color." still consumes a group number', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    item.fill = 'red';
    expect(() => w.createVariantGroup()).toThrow('Invalid hex color.');
    expect(w.variantGroups).toHaveLength(1);
    item.fill = '#ee0000';
    expect(w.createVariantGroup().name).toBe('裂变组 2');
  });

  it('refuses in order: no standard items, 101 groups, a standard item ending before it starts', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    expect(() => w.createVariantGroup()).toThrow('请先在标准组中添加图层元素');
    const item = await w.addTextItem();
    item.timeStart = item.timeEnd;
    expect(() => w.createVariantGroup()).toThrow('文字 1的显示时间，开始必须小于结束');
    item.timeStart = 0;
    for (let i = 0; i < 100; i++) w.createVariantGroup();
    expect(w.variantGroups).toHaveLength(101);
    expect(() => w.createVariantGroup()).toThrow('最多创建100个裂变组');
    expect(() => w.setCurrentGroup('裂变组 999')).toThrow('no group with name 裂变组 999');
  });
});

describe('serialisation', () => {
  it('rounds geometry halves upwards and keeps times as held', async () => {
    const { w } = setup();
    await w.importAssets(['/m']);
    const item = await w.addTextItem();
    Object.assign(item, { x: 10.5, y: -2.5, textOffsetX: 4.2, textOffsetY: 0.4, fontSize: 95.5, stroke: 2.5, fontWeight: 400, timeStart: 1.25, timeEnd: 3.333 });
    const layout = { glyphs: [], widths: [], ink: { x: 3.1, y: 0.6, width: 10, height: 10 } };
    expect(toTextItem(item, layout)).toEqual({
      x: 11, y: -2, fontFamily: '阿里妈妈东方大楷', fontSize: 96, fontWeight: 400, fill: '#ee0000', stroke: 3, strokeFill: '#ffffff',
      text: '文字 1', textX: 12, textY: -3, align: 'left', backgroundWidth: 0, backgroundHeight: 0, backgroundFill: '#66ccff',
      timeStart: 1.25, timeEnd: 3.333
    });
    item.showBackground = true;
    item.boxWidth = 200.5;
    item.boxHeight = 99.49;
    expect(toTextItem(item, layout)).toMatchObject({ backgroundWidth: 201, backgroundHeight: 99 });
  });
});

describe('export', () => {
  async function ready() {
    const s = setup();
    await s.w.importAssets(['/m']);
    await s.w.addTextItem();
    return s;
  }

  it('delivers every (video, group) pair with the items in list order', async () => {
    const { w, sent, batch } = await ready();
    const second = await w.addTextItem();
    second.showBackground = true;
    w.createVariantGroup();
    await w.deliverMedia();
    expect(sent.map((r) => `${r.assetId}/${r.variantGroupName}`)).toEqual(['v1/标准组', 'v1/裂变组 1', 'v2/标准组', 'v2/裂变组 1']);
    expect(sent[0].outputDirPath).toBe('/exports');
    expect(sent[0].textItems.map((i) => i.text)).toEqual(['文字 1', '文字 2']);
    expect(sent[0].textItems[0]).toMatchObject({ x: 0, y: 0, textX: -3, textY: -2, backgroundWidth: 0 });
    expect(sent[0].textItems[1].backgroundWidth).toBeGreaterThan(0);
    expect(batch.published).toEqual([{ outputPath: '/exports', text: '' }]);
    expect(w.maxDeliverCount).toBe(4);
  });

  it('pairs randomly by the chosen mode', async () => {
    const { w, sent } = await ready();
    w.createVariantGroup();
    w.deliverMode = DeliverMode.RANDOM_FOR_EACH_VIDEO;
    w.deliverCount = 1;
    await w.deliverMedia();
    expect(sent.map((r) => `${r.assetId}/${r.variantGroupName}`)).toEqual(['v1/标准组', 'v2/标准组']);
  });

  it.each([
    ['an empty variant group', (w: TextShapeWorkspace) => {
      w.createVariantGroup();
      w.setCurrentGroup('裂变组 1');
      w.deleteTextItem(w.currentVariantGroup.textItems[0].id);
    }, '裂变组裂变组 1中没有图层元素'],
    ['an empty standard group', (w: TextShapeWorkspace) => w.deleteTextItem(w.standardGroup.textItems[0].id), '裂变组标准组中没有图层元素'],
    ['an end not after the start', (w: TextShapeWorkspace) => {
      w.createVariantGroup();
      w.variantGroups[1].textItems[0].timeStart = 5;
      w.variantGroups[1].textItems[0].timeEnd = 5;
    }, '裂变组 1中，文字 1的显示时间，开始必须小于结束'],
    ['an end past the longest video', (w: TextShapeWorkspace) => (w.standardGroup.textItems[0].timeEnd = 10.5), '标准组中，文字 1的显示时间超出了视频时长（00:10）'],
    ['a start below 0', (w: TextShapeWorkspace) => (w.standardGroup.textItems[0].timeStart = -1), '标准组中，文字 1的显示时间超出了视频时长（00:10）'],
    ['a colour that is not one', (w: TextShapeWorkspace) => (w.standardGroup.textItems[0].backgroundFill = 'blue'), '标准组中，文字 1的颜色无效']
  ])('refuses %s before anything is delivered', async (_what, change, message) => {
    const { w, sent } = await ready();
    change(w);
    await expect(w.deliverMedia()).rejects.toThrow(message);
    expect(sent).toHaveLength(0);
  });

  it('resets to a fresh standard group and keeps the pairing choice', async () => {
    const { w } = await ready();
    w.createVariantGroup();
    w.deliverMode = DeliverMode.RANDOM_FOR_ALL;
    w.deliverCount = 3;
    w.reset();
    expect(w.variantGroups.map((g) => [g.name, g.textItems.length])).toEqual([['标准组', 0]]);
    expect([w.tasks.length, w.maxDuration, w.groupIndex, w.deliverMode, w.deliverCount]).toEqual([0, 0, 0, 'random_for_all', 3]);
    expect(() => w.createVariantGroup()).toThrow('请先在标准组中添加图层元素');
  });
});
