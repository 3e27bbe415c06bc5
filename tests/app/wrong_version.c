/* A module for an older host: its descriptor speaks interface version 75. */
struct plugin_record {
  int interface_version;
  int plugin_flags;
  int (*init_entry)(void);
  void (*term_entry)(void);
  void (*run_entry)(int arg);
  const char *aux_text_1;
  const char *aux_text_2;
  const char *display_name;
  const char *aux_text_3;
};

static int init(void) { return 2; }
static void term(void) {}
static void run(int arg) { (void)arg; }

__attribute__((visibility("default"))) const struct plugin_record plugin_descriptor = {
    75, 0x10, init, term, run, 0, 0, "Old colorizer", 0};
