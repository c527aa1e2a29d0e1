#pragma once

class QKeyEvent;

namespace ui {

// The Windows virtual-key codes the window reacts to.
namespace virtual_key {
inline constexpr int none = 0;
inline constexpr int enter = 13;
inline constexpr int escape = 27;
inline constexpr int up = 38;
inline constexpr int down = 40;
}  // namespace virtual_key

// Whether the platform's native key code of an event is the Windows virtual-key code.
#ifdef _WIN32
inline constexpr bool native_key_is_virtual_key = true;
#else
inline constexpr bool native_key_is_virtual_key = false;
#endif

// The Windows virtual-key code of a key press, or virtual_key::none for keys
// the window does not react to. The keypad's Enter gives the code of Return,
// as it does on Windows; modifiers held with the key do not change the code.
// Where the native code is a virtual-key code it is taken as it is; an event
// without one (made by a program, not a keyboard) and other platforms go by
// Qt's key.
int virtual_key_of(const QKeyEvent& event, bool native_is_virtual_key);

inline int windows_virtual_key(const QKeyEvent& event) {
    return virtual_key_of(event, native_key_is_virtual_key);
}

enum class KeyAction { None, CloseWindow, ToggleButtons, MakeRequest };

KeyAction key_action(int windows_virtual_key);

}  // namespace ui
