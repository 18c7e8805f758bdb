export interface ContactEntry {
  // The key of the contact's name in the locale files: the name is the page's words, in its language.
  labelKey: "help.contacts.email" | "help.contacts.feedback";
  /** A web address, or an e-mail address shown as a mail link. */
  target: string;
}

export const contactEntries: ContactEntry[] = [
  { labelKey: "help.contacts.email", target: "support@ombrix.example" },
  { labelKey: "help.contacts.feedback", target: "https://ombrix.example/feedback" },
];
