#pragma once

// Every fixed text the program shows, in one place so a typo shows up in one review.
namespace ui::text {

inline constexpr char window_title[] = "  File Encrypter and Decrypter";
inline constexpr char encrypt_button[] = "ENCRYPT";
inline constexpr char decrypt_button[] = "DECRYPT";

inline constexpr char encrypt_file_title[] = "Select File To Encrypt";
inline constexpr char decrypt_file_title[] = "Select File To Decrypt";
#ifdef _WIN32
// Windows' own wording; there "*.*" matches every name, with or without a dot.
inline constexpr char all_files_filter[] = "All Files (*.*)";
#else
// "*" rather than "*.*": on Linux "*.*" hides every name without a dot.
inline constexpr char all_files_filter[] = "All Files (*)";
#endif
inline constexpr char encrypted_files_filter[] = "Encrypted Files (*.enc)";

inline constexpr char password_title[] = "Password";
inline constexpr char create_password[] = "Create Password";
inline constexpr char enter_password[] = "Enter Password";

inline constexpr char error_title[] = "Error";
inline constexpr char success_title[] = "Success";
inline constexpr char already_encrypted[] = "Already Encrypted !!";
inline constexpr char select_a_file[] = "Please,Select A File !!";
inline constexpr char enter_a_password[] = "Please,Enter A Password!!";
inline constexpr char wrong_password[] = "Wrong Password !!";
inline constexpr char encrypted_successfully[] = "File Encrypted Successfully !!";
inline constexpr char decrypted_successfully[] = "File Decrypted Successfully !!";

}  // namespace ui::text
