/* A shared library that the BLAS loader takes for OpenBLAS when it exports all
   six entry points. Built once complete and once without each entry point
   (OMIT_<name>), to show that a library lacking any of them is refused. The
   loader only looks the entry points up by name; nothing calls them. */

#ifndef OMIT_openblas_set_num_threads
void openblas_set_num_threads(int threads)
{
    (void)threads;
}
#endif

#ifndef OMIT_cblas_sgemv
void cblas_sgemv(void)
{
}
#endif

#ifndef OMIT_cblas_sgemm
void cblas_sgemm(void)
{
}
#endif

#ifndef OMIT_cblas_saxpby
void cblas_saxpby(void)
{
}
#endif

#ifndef OMIT_cblas_somatcopy
void cblas_somatcopy(void)
{
}
#endif

#ifndef OMIT_cblas_sscal
void cblas_sscal(void)
{
}
#endif
