; plotWarden's installer. By default a per-user install (no administrator)
; into a folder the user can write, because the program replaces itself there
; when it updates, and because its farm (blockchain\, ssl\, config\) lives in
; the folder it is started from. With /ALLUSERS (or Yes to its question) a
; per-machine install for every user, run as an administrator, into Program
; Files: a marker file beside the program then tells it to keep each user's
; farm in that user's %LOCALAPPDATA%\plotWarden and to leave its updates to
; this installer. The uninstaller removes the program's own files
; and leaves the farm's.
;   makensis -DVERSION=4.0.10 -DICON=<.ico> -DFILES=<file list>
;            -DUNFILES=<delete list> -DCLOSER=<pw-close-running.exe>
;            -DOUTFILE=<setup.exe> installer.nsi
; (scripts/package-windows.sh writes both lists from the staged files). Its
; texts follow the language of Windows: English or Chinese.
; 64-bit, as the program it installs (and wine64 runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "plotWarden"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define UNINSTALLER "Uninstall plotWarden.exe"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\${PRODUCT}"
InstallDirRegKey HKCU "Software\${PRODUCT}" "InstallDir"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MACHINE_MARKER "plotwarden-for-all-users"
Var AllUsers

; A file that cannot be written ends the install: never "done" with an old
; file left in place.
AllowSkipFiles off

; plotWarden's programs running from the install folder are asked to end
; (the window by its close message, the console programs by Ctrl+C) and
; waited for: run interactively the user is asked first; silent, they are
; closed. If one does not end, nothing is replaced or removed.
!macro CLOSE_RUNNING UN
Function ${UN}closeRunning
    InitPluginsDir
    File "/oname=$PLUGINSDIR\pw-close-running.exe" "${CLOSER}"
    ${If} ${Silent}
        ExecWait '"$PLUGINSDIR\pw-close-running.exe" --wait 60 "$INSTDIR"' $0
    ${Else}
        ExecWait '"$PLUGINSDIR\pw-close-running.exe" --ask --wait 60 "$INSTDIR"' $0
    ${EndIf}
    ${If} $0 != 0
        SetErrorLevel 5
        Abort "plotWarden is still running from $INSTDIR"
    ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\plotWarden.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString askAllUsers ${LANG_ENGLISH} "Install plotWarden for every user of this computer?$\r$\n$\r$\nYes: into Program Files, for everyone (needs an administrator; each user keeps a farm of their own, and updates come through this installer).$\r$\nNo: for you alone, in a folder of yours (no administrator needed; the program updates itself)."
LangString askAllUsers ${LANG_SIMPCHINESE} "为这台电脑的所有用户安装 plotWarden 吗？$\r$\n$\r$\n是：安装到 Program Files，所有用户可用（需要管理员；每个用户有自己的农场，更新通过本安装程序进行）。$\r$\n否：只为你安装到你自己的文件夹（不需要管理员；程序自行更新）。"
LangString needAdmin ${LANG_ENGLISH} "An install for every user needs an administrator: run the installer as an administrator."
LangString needAdmin ${LANG_SIMPCHINESE} "为所有用户安装需要管理员权限：请以管理员身份运行安装程序。"

; Per user or per machine: the shell folders, the registry root (SHCTX) and
; the default folder follow.
Function .onInit
    StrCpy $AllUsers 0
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/ALLUSERS" $R1
    ${IfNot} ${Errors}
        StrCpy $AllUsers 1
    ${ElseIfNot} ${Silent}
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(askAllUsers)" IDNO +2
        StrCpy $AllUsers 1
    ${EndIf}
    ${If} $AllUsers == 1
        UserInfo::GetAccountType
        Pop $R2
        ${If} $R2 != "admin"
            ${IfNot} ${Silent}
                MessageBox MB_OK|MB_ICONSTOP "$(needAdmin)"
            ${EndIf}
            SetErrorLevel 740
            Quit
        ${EndIf}
        SetShellVarContext all
        ; /D= chose a folder already; otherwise Program Files (not the
        ; per-user folder a per-user install left in the registry).
        ClearErrors
        ${GetOptions} $CMDLINE "/D=" $R4
        ${If} ${Errors}
            StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
        ${EndIf}
    ${Else}
        SetShellVarContext current
    ${EndIf}
FunctionEnd

Function un.onInit
    ${If} ${FileExists} "$INSTDIR\${MACHINE_MARKER}"
        UserInfo::GetAccountType
        Pop $R2
        ${If} $R2 != "admin"
            ${IfNot} ${Silent}
                MessageBox MB_OK|MB_ICONSTOP "$(needAdmin)"
            ${EndIf}
            SetErrorLevel 740
            Quit
        ${EndIf}
        SetShellVarContext all
    ${Else}
        SetShellVarContext current
    ${EndIf}
FunctionEnd

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "the plotWarden developers"

Section "plotWarden"
    ; A running plotWarden holds its files: it is closed first. The
    ; harvesters (separate programs) are not touched and keep farming.
    Call closeRunning
    SetOutPath "$INSTDIR"
    !include "${FILES}"
    ; The working folder of the shortcut is the install folder: the farm's
    ; folders are made beside the program.
    SetOutPath "$INSTDIR"
    ${If} $AllUsers == 1
        FileOpen $R3 "$INSTDIR\${MACHINE_MARKER}" w
        FileWrite $R3 "Installed for every user: each keeps a farm in %LOCALAPPDATA%\plotWarden.$\r$\n"
        FileClose $R3
    ${Else}
        Delete "$INSTDIR\${MACHINE_MARKER}"
    ${EndIf}
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\plotWarden.exe"
    WriteRegStr SHCTX "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\plotWarden.exe"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    Call un.closeRunning
    !include "${UNFILES}"
    ; What the program's own update leaves beside it.
    Delete "$INSTDIR\UpdatePlotWarden.exe"
    Delete "$INSTDIR\UpdatePlotWarden.exe.download"
    ; and what a release on trial may leave: the kept old program, a roll-back copy.
    Delete "$INSTDIR\plotWarden.exe.old"
    Delete "$INSTDIR\plotWarden.exe.old.part"
    Delete "$INSTDIR\plotWarden.exe.rollback"
    Delete "$INSTDIR\${MACHINE_MARKER}"
    Delete "$INSTDIR\${UNINSTALLER}"
    ; Removed only when empty: a farm's folders keep it.
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    DeleteRegKey SHCTX "Software\${PRODUCT}"
SectionEnd
