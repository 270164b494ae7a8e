// Module entry for the Windows loader: the module has nothing to set up or tear down, so every
// reason (process or thread attach or detach) is answered with success. ELF modules need none.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return TRUE;
}
#endif
