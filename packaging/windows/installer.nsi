; plotWarden's installer: a per-user install (no administrator) into a folder
; the user can write, because the program replaces itself there when it
; updates, and because its farm (blockchain\, ssl\, config\) lives in the
; folder it is started from. The uninstaller removes the program's own files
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

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "the plotWarden developers"

Section "plotWarden"
    SetShellVarContext current
    ; A running plotWarden holds its files: it is closed first. The
    ; harvesters (separate programs) are not touched and keep farming.
    Call closeRunning
    SetOutPath "$INSTDIR"
    !include "${FILES}"
    ; The working folder of the shortcut is the install folder: the farm's
    ; folders are made beside the program.
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\plotWarden.exe"
    WriteRegStr HKCU "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\plotWarden.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    Call un.closeRunning
    !include "${UNFILES}"
    ; What the program's own update leaves beside it.
    Delete "$INSTDIR\UpdatePlotWarden.exe"
    Delete "$INSTDIR\UpdatePlotWarden.exe.download"
    ; and what a release on trial may leave: the kept old program, a roll-back copy.
    Delete "$INSTDIR\plotWarden.exe.old"
    Delete "$INSTDIR\plotWarden.exe.old.part"
    Delete "$INSTDIR\plotWarden.exe.rollback"
    Delete "$INSTDIR\${UNINSTALLER}"
    ; Removed only when empty: a farm's folders keep it.
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "Software\${PRODUCT}"
SectionEnd
