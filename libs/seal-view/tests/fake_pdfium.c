/* A libpdfium.so that exports only some of the entry points the engine needs. */
void FPDF_InitLibrary(void) {}
void FPDF_DestroyLibrary(void) {}
