// What the page draws in a place that takes words: a text translated by the page's own t
// (useShown), a fixed text, or an outside value (a file name, a version, a native failure's
// own words) named as such by outside(). A bare string is none of them, so the type checker
// refuses a literal wherever a component draws text, however the literal got there (a const,
// a choice, an object of labels, String("...")).
declare const shownBrand: unique symbol;
declare const outsideBrand: unique symbol;
export type Shown = string & { readonly [shownBrand]: true };
export type Outside = string & { readonly [outsideBrand]: true };
// Either: a place that draws both, as a failure's own words or the page's.
export type Drawn = Shown | Outside;

// The one door for a value the page did not write.
export const outside = (value: string | number | null | undefined): Outside => (value === null || value === undefined ? "" : String(value)) as Outside;

export type ShownTranslate = (key: string | string[], options?: Record<string, unknown>) => Shown;
