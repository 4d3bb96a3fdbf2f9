// What the web view's 2D canvas can do, found by trying it.

/** Whether the 2D canvas applies `filter` (for example "blur(10px)") when it draws. */
export function canvasFilterSupported(doc: Document = document): boolean {
  try {
    const canvas = doc.createElement('canvas');
    canvas.width = 9;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx || !('filter' in ctx)) return false;
    ctx.filter = 'blur(2px)';
    if (ctx.filter !== 'blur(2px)') return false;
    // A property that is kept but ignored would pass the test above: draw a white dot
    // on black and look for its blur at the edge.
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, 9, 1);
    const dot = doc.createElement('canvas');
    dot.width = 1;
    dot.height = 1;
    const d = dot.getContext('2d');
    if (!d) return false;
    d.fillStyle = '#fff';
    d.fillRect(0, 0, 1, 1);
    ctx.drawImage(dot, 4, 0);
    return ctx.getImageData(2, 0, 1, 1).data[0] > 0;
  } catch {
    return false;
  }
}
