// Library entry: the placeholder class, the four class setups and the banner.
#include "pd/vkpd.h"

#ifndef VK_VORBIS_VERSION
#error "VK_VORBIS_VERSION must come from the build (pkg-config's libvorbis version)"
#endif

VK_EXPORT void streamplay_tilde_setup(void);
VK_EXPORT void streamsend_tilde_setup(void);
VK_EXPORT void fileplay_tilde_setup(void);
VK_EXPORT void filerec_tilde_setup(void);

static t_class *vorbkit_class;

static void *vorbkit_new(void)
{
    // A bare t_object without data of its own, so the class needs no free method.
    return pd_new(vorbkit_class);
}

VK_EXPORT void vorbkit_setup(void)
{
    vorbkit_class = class_new(gensym("vorbkit"), VK_NEW(vorbkit_new), nullptr,
                              sizeof(t_object), CLASS_DEFAULT, A_NULL);
    // Pd calls vorbkit_setup when it loads the library by that name, so a class left out here
    // would not be registered.
    streamplay_tilde_setup();
    streamsend_tilde_setup();
    fileplay_tilde_setup();
    filerec_tilde_setup();
    post("\n       vorbkit :: Ogg Vorbis library for pure-data");
    post("       version: 0.22");
    // __DATE__ is the day this unit was compiled; rebuilding only other units leaves it unchanged.
    post("       compiled: %s, using Ogg Vorbis library %s", __DATE__, VK_VORBIS_VERSION);
    post("       including: streamplay~0.2f, streamsend~0.2g, fileplay~0.2b, filerec~0.1c\n");
}
