// Copying a text to the system clipboard from a click.

/**
 * Copies the text: through the asynchronous clipboard where the web view grants it, else by
 * selecting it in a hidden text area and running the copy command. Fails when neither works.
 */
export async function copyText(text: string, doc: Document = document): Promise<void> {
  try {
    if (globalThis.navigator?.clipboard?.writeText) {
      await globalThis.navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // refused (no permission): try the selection below
  }
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
  doc.body.appendChild(area);
  try {
    area.select();
    if (!doc.execCommand('copy')) throw new Error('复制失败，请手动选中命令并复制');
  } finally {
    area.remove();
  }
}
