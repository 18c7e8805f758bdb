import { fixedTexts, type FixedText } from "@/i18n/fixedTexts";

// Fixed when the program is built: the same labels and targets whatever the page's language.
export interface ContactEntry {
  label: FixedText;
  /** A web address, or an e-mail address shown as a mail link. */
  target: string;
}

export const contactEntries: ContactEntry[] = [
  { label: fixedTexts.help.email, target: "support@ombrix.example" },
  { label: fixedTexts.help.feedback, target: "https://ombrix.example/feedback" },
];
