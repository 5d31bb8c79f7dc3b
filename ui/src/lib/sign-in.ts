/**
 * Whether someone is signed in: the one fact of the account state that the printer list and the
 * organization follow. The app derives it from the sign-in flow and hands it to them.
 */
export type SignIn = 'signed-in' | 'signed-out';
