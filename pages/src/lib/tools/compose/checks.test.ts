import { describe, expect, it } from 'vitest';
import {
  BGM_TOO_SHORT_TEXT,
  checkChapterDubDeliver,
  checkFullDubDeliver,
  NO_CHAPTER_TEXT,
  noDubsText,
  noVideosText,
  SINGLE_CHAPTER_TEXT,
  START_CHAPTER_TEXT,
  VIDEOS_TOO_SHORT_TEXT,
  type ChapterDubCheckInput,
  type FullDubCheckInput,
  type FullDubWorkspaceCheckInput
} from './checks';
import { VOLUME_TEXT } from './editor';
import { defaultTransition } from './engine';
import { newBgmLibrary, type BgmLibrary } from './loader';
import { audios, videos } from './testing/media';

const bgm = (o: Partial<BgmLibrary['config']> = {}, durations: number[] = []): BgmLibrary => {
  const b = newBgmLibrary();
  Object.assign(b.config, o);
  b.assets = audios(durations, 'm');
  return b;
};

function chapter(o: Partial<ChapterDubCheckInput> = {}): ChapterDubCheckInput {
  return {
    name: '片头',
    mode: 'fixed-count',
    videoAssets: videos(4),
    dub: { assets: [], config: { handleVideoMode: 'trim' } },
    subChapters: [],
    pickVideoCount: 1,
    minDuration: 10,
    combos: [1, 2, 3],
    transition: defaultTransition(),
    ...o
  };
}

const failsWith = (fn: () => void) => {
  try {
    fn();
  } catch (e) {
    return (e as Error).message;
  }
  return '';
};

describe('per-chapter export checks', () => {
  const two = (o: Partial<ChapterDubCheckInput> = {}, b = bgm()) => failsWith(() => checkChapterDubDeliver([chapter(), chapter({ name: '正文', ...o })], b));

  it.each<[string, () => string, string]>([
    ['no chapters (only a bgm folder)', () => failsWith(() => checkChapterDubDeliver([], bgm())), NO_CHAPTER_TEXT],
    ['music start chapter 0', () => two({}, bgm({ startChapter: 0 })), 'BGM start chapter must be at least 1'],
    ['music start chapter past the last', () => two({}, bgm({ startChapter: 3 })), 'BGM start chapter cannot exceed total chapters (2)'],
    ['an emptied music volume', () => two({}, bgm({ volume: null as unknown as number })), VOLUME_TEXT],
    ['one fixed-count chapter picking one', () => failsWith(() => checkChapterDubDeliver([chapter()], bgm())), SINGLE_CHAPTER_TEXT],
    [
      'pick-next music shorter than the longest voice-over',
      () => two({ mode: 'one-to-many', dub: { assets: audios([30]), config: { handleVideoMode: 'change-speed' } } }, bgm({ mode: 'pick-next' }, [20])),
      BGM_TOO_SHORT_TEXT
    ],
    [
      'story-loop without sub-chapters',
      () => two({ mode: 'story-loop', dub: { assets: audios([3]), config: { handleVideoMode: 'change-speed' } } }),
      '章节「正文」选取了「为配音循环情节」模式，但没有任何子章节。请以子章节的规范整理素材。'
    ],
    [
      'story-loop with an empty sub-chapter',
      () => two({ mode: 'story-loop', subChapters: [{ name: '起', videoAssets: videos(2) }, { name: '承', videoAssets: [] }] }),
      '章节「正文」的子章节「承」无视频素材。'
    ],
    [
      'story-loop whose voice-over is longer than all sub-chapters',
      () =>
        two({
          mode: 'story-loop',
          subChapters: [{ name: '起', videoAssets: videos(1, 5) }],
          dub: { assets: audios([6]), config: { handleVideoMode: 'change-speed' } }
        }),
      '在章节「正文」中，各子章节视频素材的总时长，小于某一条配音时长。请更改章节模式，或增加各子章节视频素材，或移除过长的配音。'
    ],
    [
      'filler cutting videos shorter than its voice-over',
      () => two({ mode: 'filler', videoAssets: videos(2, 5), dub: { assets: audios([11]), config: { handleVideoMode: 'trim' } } }),
      '在章节「正文」中，视频素材的总时长，小于某一条配音时长。请更改章节模式，或增加该章节视频素材，或移除过长的配音，或设置视频随音频变速。'
    ],
    [
      'a voice-over mode without voice-overs',
      () => two({ mode: 'one-to-many' }),
      '章节「正文」的模式，要求有配音素材。请在工作文件夹中加入配音，或为此章节选择无需配音的模式。'
    ],
    ['an emptied pick count', () => two({ pickVideoCount: null }), '章节「正文」选取的视频数量必须为整数'],
    ['a fractional pick count', () => two({ pickVideoCount: 1.5 }), '章节「正文」选取的视频数量必须为整数'],
    ['pick count 0', () => two({ pickVideoCount: 0 }), '章节「正文」选取的视频数量不能为0'],
    ['more picked than videos', () => two({ pickVideoCount: 5 }), '章节「正文」选取的视频数量不能超过素材数量'],
    ['a chapter without videos', () => two({ videoAssets: [], combos: [] }), noVideosText('正文')],
    ['minimum duration 0', () => two({ mode: 'min-duration', minDuration: 0 }), '章节「正文」的时长不能为0'],
    ['no combinations', () => two({ combos: [] }), '章节「正文」无法生成任何组合，从而无法生成作品。请检查该章节的参数。'],
    [
      'a transition without a place',
      () => two({ transition: { ...defaultTransition(), enabled: true, type: 'Cross Dissolve' } }),
      '章节「正文」未选择转场应用位置。要么关闭转场，要么至少勾选一项。'
    ]
  ])('%s', (_, run, message) => {
    expect(run()).toBe(message);
  });

  it('passes: one chapter picking two of two or more, music that loops, a change-speed filler, a placed transition', () => {
    expect(failsWith(() => checkChapterDubDeliver([chapter({ pickVideoCount: 2 })], bgm()))).toBe('');
    expect(two({ mode: 'one-to-many', dub: { assets: audios([30]), config: { handleVideoMode: 'change-speed' } } }, bgm({ mode: 'loop' }, [20]))).toBe('');
    expect(two({ mode: 'filler', videoAssets: videos(2, 5), dub: { assets: audios([11]), config: { handleVideoMode: 'change-speed' } } })).toBe('');
    expect(two({ transition: { ...defaultTransition(), enabled: true, type: 'Oval Iris', forChapterEnd: true } })).toBe('');
  });
});

describe('whole-dub export checks', () => {
  function fullChapter(o: Partial<FullDubCheckInput> = {}): FullDubCheckInput {
    return { name: '开头', mode: 'filler', videoAssets: videos(4), beforeDub: false, pickVideoCount: 1, combos: [], transition: defaultTransition(), ...o };
  }
  function ws(o: Partial<FullDubWorkspaceCheckInput> = {}): FullDubWorkspaceCheckInput {
    return {
      dubs: audios([12]),
      chapters: [fullChapter(), fullChapter({ name: '中段' })],
      startChapter: 1,
      handleVideoMode: 'trim',
      bgm: bgm(),
      otherToolName: '章节混剪',
      ...o
    };
  }
  const check = (o: Partial<FullDubWorkspaceCheckInput> = {}) => failsWith(() => checkFullDubDeliver(ws(o)));

  it.each<[string, Partial<FullDubWorkspaceCheckInput>, string]>([
    ['no voice-overs', { dubs: [] }, noDubsText('章节混剪')],
    ['no chapters', { chapters: [] }, NO_CHAPTER_TEXT],
    ['start chapter emptied', { startChapter: null }, START_CHAPTER_TEXT],
    ['start chapter 0', { startChapter: 0 }, START_CHAPTER_TEXT],
    ['one fixed-count chapter picking one', { chapters: [fullChapter({ mode: 'fixed-count', combos: [1] })] }, SINGLE_CHAPTER_TEXT],
    ['music shorter than a voice-over', { bgm: bgm({ mode: 'pick-next' }, [5]) }, BGM_TOO_SHORT_TEXT],
    ['cut videos shorter than a voice-over', { dubs: audios([41]) }, VIDEOS_TOO_SHORT_TEXT],
    ['a chapter without videos', { chapters: [fullChapter(), fullChapter({ name: '中段', videoAssets: [] })] }, '章节「中段」无视频素材。'],
    [
      'a filler chapter before the voice-over',
      { startChapter: 2, chapters: [fullChapter({ beforeDub: true, combos: [1] }), fullChapter({ name: '中段' })] },
      '章节「开头」在配音和背景音乐之前，只能设为「固定素材数」或「至少x秒」。'
    ],
    [
      'a deterministic chapter without combinations',
      { chapters: [fullChapter({ mode: 'min-duration' }), fullChapter({ name: '中段' })] },
      '章节「开头」无法生成任何组合，从而无法生成作品。请检查该章节的参数。'
    ],
    [
      'a transition without a place',
      { chapters: [fullChapter({ transition: { ...defaultTransition(), enabled: true } }), fullChapter({ name: '中段' })] },
      '章节「开头」未选择转场应用位置。要么关闭转场，要么至少勾选一项。'
    ],
    [
      'more picked than videos',
      { chapters: [fullChapter({ mode: 'fixed-count', pickVideoCount: 5, combos: [1] }), fullChapter({ name: '中段' })] },
      '章节「开头」选取的视频数量不能超过素材数量'
    ]
  ])('%s', (_, o, message) => {
    expect(check(o)).toBe(message);
  });

  it('passes: filler chapters from the start chapter on; change-speed skips the video-duration check; no music start check', () => {
    expect(check()).toBe('');
    expect(check({ dubs: audios([41]), handleVideoMode: 'change-speed' })).toBe('');
    expect(check({ bgm: bgm({ startChapter: 9 }) })).toBe('');
    expect(
      check({ startChapter: 2, chapters: [fullChapter({ beforeDub: true, mode: 'fixed-count', combos: [1, 2] }), fullChapter({ name: '中段' })] })
    ).toBe('');
  });
});
