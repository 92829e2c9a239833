// The pass effect: filled in with the look.
