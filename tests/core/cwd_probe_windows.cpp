// A DLL that does nothing: the guard test puts a copy in its working folder
// and sees whether a load by bare name finds it there.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
