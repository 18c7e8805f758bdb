export interface ContactEntry {
  label: string;
  /** A web address, or an e-mail address shown as a mail link. */
  target: string;
}

export const contactEntries: ContactEntry[] = [
  { label: "E-mail", target: "support@ombrix.example" },
  { label: "Feedback", target: "https://ombrix.example/feedback" },
];
