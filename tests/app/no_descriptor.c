/* A loadable library that is no module: it lacks plugin_descriptor. */
int colorize_loops_lookalike(void) { return 76; }
