// The width classes of a dialog panel. A dialog either has a width of its own ("w-[448px]")
// or fills the window's width up to a maximum ("max-w-lg"); the two kinds must not be put
// on one element, since which of two widths wins then depends on the order of the rules in
// the style sheet, not on the order of the classes.

/** True when a class list sets an element's width (w-*, with or without variants). */
export function setsWidth(classes: string): boolean {
  return classes.split(/\s+/).some((c) => /^(?:[\w-]+:)*!?w-/.test(c));
}

/** The panel's width classes for the dialog's `widthClass`. */
export function dialogWidthClasses(widthClass: string): string {
  return setsWidth(widthClass) ? `${widthClass} max-w-full` : `w-full ${widthClass}`;
}
