interface ImportMetaEnv {
  /** Measurement id of the analytics property; unset builds load no tag at all. */
  readonly VITE_GA_MEASUREMENT_ID?: string;
}
