// streamsend~: placeholder registration until the object lands.
#include "vkpd.h"

static t_class *streamsend_class;

struct t_streamsend {
    t_object obj;
};

static void *streamsend_new(t_symbol *, int, t_atom *)
{
    return pd_new(streamsend_class);
}

VK_EXPORT void streamsend_tilde_setup(void)
{
    streamsend_class = class_new(gensym("streamsend~"), VK_NEW(streamsend_new), nullptr, sizeof(t_streamsend),
                           CLASS_DEFAULT, A_GIMME, A_NULL);
}
