// Stands in for the audit engine when it was not installed at build time: the audit is refused.
