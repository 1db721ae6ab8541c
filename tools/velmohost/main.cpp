// velmohost: loads the plugin as AviSynth+ or VapourSynth would and serves one clip.
#include "tools/velmohost/host_common.h"

#include <cstdio>
#include <dlfcn.h>

#ifndef VELMO_PLUGIN_PATH
// The default has no slash, so dlopen looks for it on the dynamic linker's search path, not in the
// current directory. It has to remain a string literal, since the usage text joins it in by
// literal concatenation.
#define VELMO_PLUGIN_PATH "libvelmorsource.so"
#endif

namespace {

const char usage[] =
    "usage: velmohost [--avs] [--plugin PATH] [--frames LIST] [--md5] [--out FILE]\n"
    "                 [--props N] [--audio START:COUNT]... [--reinit] [--trust-frames]\n"
    "                 [--unload-with-clip]\n"
    "                 FUNCTION MEDIA [name=value ...]\n"
    "       velmohost [--avs] [--plugin PATH] --list\n"
    "  --avs            act as AviSynth+ (default: VapourSynth)\n"
    "  --plugin PATH    the plugin to load (default: " VELMO_PLUGIN_PATH ")\n"
    "  --list           print the plugin's registration\n"
    "  --frames LIST    request frames in this order: 5,2,9  0-99  9-0  -3  all\n"
    "  --md5            print \"N MD5\" per frame (planes packed tightly) and per audio range\n"
    "  --out FILE       write the frames as YUV4MPEG2, or the samples when FILE ends in .wav\n"
    "  --props N        print frame N's properties (AviSynth+: its parity)\n"
    "  --audio S:C      request C samples from position S (AviSynth+; repeatable)\n"
    "  --trust-frames   leave new frames unfilled, do not hash delivered frames again to see\n"
    "                   that the plugin left them unchanged, and reuse the buffers of released\n"
    "                   frames (benches: as the hosts do)\n"
    "  --reinit         call AvisynthPluginInit3 twice; the first call's table must not\n"
    "                   be used after the second\n"
    "  --unload-with-clip  after the requests, unload the plugin with the clip still held (a\n"
    "                   script environment deleted by a caller that forgot its clip), then\n"
    "                   print plugin_loaded=1 when the library stayed loaded\n";

} // namespace

// Exit status 2 means the command line was refused and 3 that the library did not load; otherwise
// the status is whatever the chosen host's run returns.
int main(int argc, char **argv)
{
    host_options_t opts;
    std::string error;
    if (!parse_host_options(argc, argv, &opts, &error)) {
        fprintf(stderr, "velmohost: %s\n%s", error.c_str(), usage);
        return HOST_EXIT_USAGE;
    }
    if (opts.plugin_path.empty())
        opts.plugin_path = VELMO_PLUGIN_PATH;
    // RTLD_LOCAL keeps the plugin's symbols out of the global scope, so entry points have to be
    // looked up through this handle. With RTLD_LAZY an unresolved function shows up when it is
    // first called, not here.
    void *library = dlopen(opts.plugin_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "velmohost: cannot load %s: %s\n", opts.plugin_path.c_str(), dlerror());
        return HOST_EXIT_HOST_ERROR;
    }
    // The library stays loaded until exit (unless --unload-with-clip), so leak reports can
    // still name its code.
    int status = opts.avs ? run_avisynth_host(library, opts) : run_vapoursynth_host(library, opts);
    // Results go out before the exit handlers and static destructors run, among them those of a
    // plugin that is still loaded; a crash there would otherwise lose buffered lines.
    fflush(stdout);
    return status;
}
