import { describe, expect, it } from 'vitest';
import { addImages, imageFilters, NO_NEW_IMAGES, removeImage } from './images';

describe('background pictures', () => {
  it.each([
    {
      name: 'two new pictures: both added, the first shown',
      images: [],
      chosen: ['/p/a.png', '/p/b.jpg'],
      want: { images: ['/p/a.png', '/p/b.jpg'], added: 2, current: '/p/a.png', notice: '成功导入2张图片，已自动跳过重复图片' }
    },
    {
      name: 'one of two already listed: one added, the first chosen shown although it was the repeat',
      images: ['/p/a.png'],
      chosen: ['/p/a.png', '/p/c.gif'],
      want: { images: ['/p/a.png', '/p/c.gif'], added: 1, current: '/p/a.png', notice: '成功导入1张图片，已自动跳过重复图片' }
    },
    {
      name: 'only listed pictures: nothing changes',
      images: ['/p/a.png', '/p/b.jpg'],
      chosen: ['/p/b.jpg'],
      want: { images: ['/p/a.png', '/p/b.jpg'], added: 0, current: null, notice: NO_NEW_IMAGES }
    },
    {
      name: 'a repeat within one choice counts once; paths compare as exact text',
      images: ['/p/A.png'],
      chosen: ['/p/a.png', '/p/a.png'],
      want: { images: ['/p/A.png', '/p/a.png'], added: 1, current: '/p/a.png', notice: '成功导入1张图片，已自动跳过重复图片' }
    }
  ])('$name', ({ images, chosen, want }) => {
    const before = [...images];
    expect(addImages(images, chosen)).toEqual(want);
    expect(images).toEqual(before);
  });

  it('removes one path and keeps the order', () => {
    expect(removeImage(['/a', '/b', '/c'], '/b')).toEqual(['/a', '/c']);
    expect(removeImage(['/a'], '/x')).toEqual(['/a']);
  });

  it('offers one picture filter', () => {
    expect(imageFilters).toEqual([{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'bmp', 'gif'] }]);
  });
});
