// streamplay~: placeholder registration until the object lands.
#include "vkpd.h"

static t_class *streamplay_class;

struct t_streamplay {
    t_object obj;
};

static void *streamplay_new(t_symbol *, int, t_atom *)
{
    return pd_new(streamplay_class);
}

VK_EXPORT void streamplay_tilde_setup(void)
{
    streamplay_class = class_new(gensym("streamplay~"), VK_NEW(streamplay_new), nullptr, sizeof(t_streamplay),
                           CLASS_DEFAULT, A_GIMME, A_NULL);
}
