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

// The Windows virtual-key code of a key press, or virtual_key::none for keys
// the window does not react to. The keypad's Enter gives the code of Return,
// as it does on Windows; modifiers held with the key do not change the code.
int windows_virtual_key(const QKeyEvent& event);

enum class KeyAction { None, CloseWindow, ToggleButtons, MakeRequest };

KeyAction key_action(int windows_virtual_key);

}  // namespace ui
