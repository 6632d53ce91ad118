// fileplay~: placeholder registration until the object lands.
#include "vkpd.h"

static t_class *fileplay_class;

struct t_fileplay {
    t_object obj;
};

static void *fileplay_new(t_symbol *, int, t_atom *)
{
    return pd_new(fileplay_class);
}

VK_EXPORT void fileplay_tilde_setup(void)
{
    fileplay_class = class_new(gensym("fileplay~"), VK_NEW(fileplay_new), nullptr, sizeof(t_fileplay),
                           CLASS_DEFAULT, A_GIMME, A_NULL);
}
