// filerec~: placeholder registration until the object lands.
#include "vkpd.h"

static t_class *filerec_class;

struct t_filerec {
    t_object obj;
};

static void *filerec_new(t_symbol *, int, t_atom *)
{
    return pd_new(filerec_class);
}

VK_EXPORT void filerec_tilde_setup(void)
{
    filerec_class = class_new(gensym("filerec~"), VK_NEW(filerec_new), nullptr, sizeof(t_filerec),
                           CLASS_DEFAULT, A_GIMME, A_NULL);
}
