// Filled in by the log work.
