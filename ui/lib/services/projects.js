// The project commands: opening a folder as a project of this window, and closing it.

export class ProjectsService {
  constructor(q7) { this.q7 = q7; }
  /// Answers {root, name}; `path` may be any folder inside or the project's own.
  open(path) { return this.q7.invoke("project_open", { path }); }
  close(root) { return this.q7.invoke("project_close", { root }); }
}
