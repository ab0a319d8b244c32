/* A GCC plugin that loads AFL++'s instrumentation plugin for a compiler whose
 * only difference from the one the plugin was built with is the distribution's
 * revision in its configure line (Debian's afl++ 4.04c was built against gcc-12
 * 12.2.0-14; bookworm now ships 12.2.0-14+deb12u1). The plugin's own check
 * compares that line byte for byte; this shim hands it the line it was built
 * with and leaves every other version field (release, date, phase) as the
 * running compiler reports it, so a real version difference still fails.
 * dev.sh builds it only when the stock plugin refuses the compiler. */
#include <dlfcn.h>
#include <stdio.h>

struct plugin_gcc_version {
  const char *basever, *datestamp, *devphase, *revision, *configuration_arguments;
};
struct plugin_name_args;

int plugin_is_GPL_compatible;

int plugin_init(struct plugin_name_args *info, struct plugin_gcc_version *version) {
  void *afl = dlopen(AFL_GCC_PASS, RTLD_NOW | RTLD_GLOBAL);
  if (!afl) {
    fprintf(stderr, "afl-gcc-compat: %s\n", dlerror());
    return 1;
  }
  int (*init)(struct plugin_name_args *, struct plugin_gcc_version *) =
      (int (*)(struct plugin_name_args *, struct plugin_gcc_version *))dlsym(afl, "plugin_init");
  if (!init) {
    fprintf(stderr, "afl-gcc-compat: no plugin_init in %s\n", AFL_GCC_PASS);
    return 1;
  }
  struct plugin_gcc_version as_built = *version;
  as_built.configuration_arguments = AFL_PLUGIN_CONFIGURE_LINE;
  return init(info, &as_built);
}
