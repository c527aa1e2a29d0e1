; The Windows installer of File Encrypter and Decrypter. cmake/make-windows-installer.cmake runs
; makensis with VERSION, VERSION_NUMBERS (four, dotted), PRODUCT, COMPANY, COPYRIGHT, OUTPUT, ICON
; and LISTS (the folder of the two generated file lists).
Target amd64-unicode
SetCompressor zlib
ManifestDPIAware true
RequestExecutionLevel admin

!include MUI2.nsh
!include LogicLib.nsh

!define PROGRAM "file-encrypter.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\FileEncrypter"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
; Every page of the installer and the uninstaller shows this under its line, where NSIS would
; show its own name and version.
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTPUT}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION_NUMBERS}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "CompanyName" "${COMPANY}"
VIAddVersionKey "LegalCopyright" "${COPYRIGHT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; NSIS takes /D= only unquoted and last on the command line. PowerShell's Start-Process, Wine and
; most launchers quote an argument with a space ("/D=C:\Program Files\x"), which NSIS would pass
; over and install into the default folder: that form is taken too.
Function .onInit
    StrLen $1 $CMDLINE
    StrCpy $0 0
    ${DoWhile} $0 < $1
        StrCpy $2 $CMDLINE 4 $0
        ${If} $2 S== '"/D='
            IntOp $0 $0 + 4
            StrCpy $3 $CMDLINE "" $0
            StrCpy $4 0
            StrLen $5 $3
            ${DoWhile} $4 < $5
                StrCpy $2 $3 1 $4
                ${IfThen} $2 == '"' ${|} ${ExitDo} ${|}
                IntOp $4 $4 + 1
            ${Loop}
            StrCpy $INSTDIR $3 $4
            ${ExitDo}
        ${EndIf}
        IntOp $0 $0 + 1
    ${Loop}
FunctionEnd

; The installer runs elevated, and a program it started would too (with the administrators'
; files and without the user's mapped drives): the user's own Explorer starts it instead.
Function StartProgram
    SetOutPath "$INSTDIR"
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${PROGRAM}"'
FunctionEnd

!define INSTALL_RUNNING_TEXT "${PRODUCT} is running, so it cannot be replaced.$\r$\n$\r$\nClose every window of it, then choose Retry. Cancel leaves the installed one as it is."
!define NOT_REPLACED_TEXT "Cannot write $0: another program is using it.$\r$\n$\r$\nClose that program, then choose Retry. Cancel stops here, and the program cannot start until it is installed again."

; A running program holds its .exe, and replacing the rest under it would mix two versions:
; the old .exe goes first, or nothing is touched.
Function MakeRoomForProgram
    retry:
        ClearErrors
        Delete "$INSTDIR\${PROGRAM}"
        ${If} ${Errors}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${INSTALL_RUNNING_TEXT}" /SD IDCANCEL IDRETRY retry
            Abort "${PRODUCT} is running: nothing was changed."
        ${EndIf}
FunctionEnd

; Pops the file's place; returns for another try, or stops the install.
Function FileNotWritten
    Exch $0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${NOT_REPLACED_TEXT}" /SD IDCANCEL IDRETRY retry
    Abort "Cannot write $0: the install stopped."
    retry:
    Pop $0
FunctionEnd

!macro InstallFile INDEX SOURCE TARGET
    install_${INDEX}:
    ClearErrors
    File "${SOURCE}"
    ${If} ${Errors}
        Push "${TARGET}"
        Call FileNotWritten
        Goto install_${INDEX}
    ${EndIf}
!macroend

Section "Install" SectionInstall
    SetShellVarContext all
    Call MakeRoomForProgram
    ; A file that cannot be written is skipped without NSIS's own box, with the error flag
    ; set, and InstallFile asks instead.
    SetOverwrite try
    !include "${LISTS}/install-files.nsh"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    ; A shortcut starts the program in the install folder; the program then opens its first
    ; dialog in the user's home folder, never among its DLLs.
    SetOutPath "$INSTDIR"
    CreateShortCut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\icon.ico" 0
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\icon.ico"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ; In KiB, the unit Add/Remove Programs shows; the uninstaller adds a few more.
    SectionGetSize ${SectionInstall} $0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

!define IN_PLACE_TEXT "The uninstaller cannot remove itself while it runs from the install folder ($INSTDIR): run uninstall.exe without _?=, or a copy of it from another folder."

; NSIS's uninstaller runs as a copy of itself from the temporary folder. Run in place (_?=),
; it could not delete itself, and would stop with the rest gone: it refuses at once instead.
Function un.onInit
    ${If} $EXEDIR == $INSTDIR
        MessageBox MB_OK|MB_ICONEXCLAMATION "${IN_PLACE_TEXT}" /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
FunctionEnd

; Removes one installed file, or stops the uninstall with the uninstaller and the Add/Remove
; Programs entry kept, so that it can be run again once nothing holds the file. A running
; program holds its .exe, which goes first: then nothing at all is removed.
!macro RemoveInstalledFile FILE
    Push "${FILE}"
    Call un.RemoveInstalledFile
!macroend

!define RUNNING_TEXT "${PRODUCT} is running, so it cannot be removed.$\r$\n$\r$\nClose every window of it, then choose Retry. Cancel leaves it installed as it is."
!define IN_USE_TEXT "Cannot remove $0: another program is using it.$\r$\n$\r$\nClose that program, then choose Retry. Cancel stops here; the uninstaller stays, so that you can remove the rest later."

Function un.RemoveInstalledFile
    Exch $0
    retry:
        ClearErrors
        Delete "$0"
        ${IfNot} ${Errors}
            Pop $0
            Return
        ${EndIf}
        ${If} $0 == "$INSTDIR\${PROGRAM}"
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${RUNNING_TEXT}" /SD IDCANCEL IDRETRY retry
            Abort "${PRODUCT} is running: nothing was removed."
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${IN_USE_TEXT}" /SD IDCANCEL IDRETRY retry
        Abort "Cannot remove $0: the uninstaller and the rest stay."
FunctionEnd

; A folder stays when it holds files the installer did not put there.
!macro RemoveInstalledFolder FOLDER
    ClearErrors
    RMDir "${FOLDER}"
    ${If} ${Errors}
        DetailPrint "Kept ${FOLDER}: it holds files that were not installed."
    ${EndIf}
!macroend

!define KEY_KEPT_TEXT "Every file was removed, but not the entry in Add/Remove Programs (HKLM\${UNINSTALL_KEY})."

; Only what the installer put there goes: a folder the user chose may hold files of its own.
; The entry in Add/Remove Programs goes last, once its uninstaller is gone.
Section "Uninstall"
    SetShellVarContext all
    !include "${LISTS}/remove-files.nsh"
    !insertmacro RemoveInstalledFile "${SHORTCUT}"
    !insertmacro RemoveInstalledFile "$INSTDIR\uninstall.exe"
    !insertmacro RemoveInstalledFolder "$INSTDIR"
    ClearErrors
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONEXCLAMATION "${KEY_KEPT_TEXT}" /SD IDOK
        Abort "The entry in Add/Remove Programs stays."
    ${EndIf}
SectionEnd
