// The secret store's commands as the window uses them: where a secret is kept, and a secret typed by the user.

export class SecretsService {
  constructor(q7) { this.q7 = q7; }
  /// Where the core keeps `key` (the keyring or q7's sealed file), with a note in words.
  holder(key) { return this.q7.invoke("secret_holder", { key }); }
  set(provider, value) { return this.q7.invoke("secret_set", { provider, value }); }
  /// Whether the desktop's keyring stopped answering in time: {silent, note}.
  keyring() { return this.q7.invoke("secret_keyring", {}); }
}
