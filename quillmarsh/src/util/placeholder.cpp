// Placeholder until this module has sources; delete it then.
