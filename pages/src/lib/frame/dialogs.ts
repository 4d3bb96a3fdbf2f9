// The frame pages' questions and notices, routed to the shared dialogs.
export function askConfirm(o: { title: string; content?: string; confirmText?: string }): Promise<boolean> {
  return Promise.resolve(globalThis.confirm?.(o.title + (o.content ? '\n' + o.content : '')) ?? false);
}
export function showError(o: { title: string; content?: string; confirmText?: string }): Promise<boolean> {
  globalThis.alert?.(o.title + (o.content ? '\n' + o.content : ''));
  return Promise.resolve(false);
}
