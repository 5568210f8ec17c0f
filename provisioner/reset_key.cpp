// PLACEHOLDER: not yet written.
