; VelothrixSetup.exe: both plug-in DLLs into the VST 2 folders, velothrix.exe with the 64-bit
; DLL, its licence and notices into its own folder, a Start-menu entry for the control page, and an uninstaller
; that Add/Remove Programs lists. On 32-bit Windows the 32-bit DLL and the 32-bit velothrix.exe
; take those places. installer/CMakeLists.txt passes the files:
;   makensis -DOUTFILE= -DVERSION= -DPROGRAM= -DPROGRAM32= -DPLUGIN64= -DPLUGIN32= -DSOURCE_DIR= Velothrix.nsi
; Silent: VelothrixSetup.exe /S [/VST64=FOLDER] [/VST32=FOLDER] [/LOGIN] [/D=PROGRAM FOLDER]
; (/LOGIN: start `velothrix live` at login, the option the components page leaves unticked)
;         uninstall.exe /S
Unicode true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include x64.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velothrix"
!define SHORTCUT "$SMPROGRAMS\Velothrix control page.lnk"

Name "Velothrix"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\Velothrix"
ShowInstDetails show
ShowUninstDetails show

; The folders the plug-ins went into, kept in the uninstall key: the uninstaller removes the
; DLLs from where the user put them, and a new install offers the same folders.
Var Vst64Dir
Var Vst32Dir

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${SOURCE_DIR}/LICENSE"
!insertmacro MUI_PAGE_COMPONENTS

!define MUI_PAGE_HEADER_TEXT "Control application"
!define MUI_DIRECTORYPAGE_TEXT_TOP "velothrix.exe, the control application, goes into this folder."
!insertmacro MUI_PAGE_DIRECTORY

!define MUI_PAGE_HEADER_TEXT "64-bit plug-in"
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipOn32BitWindows
!define MUI_DIRECTORYPAGE_TEXT_TOP "The 64-bit VSTVelothrix.dll, for 64-bit hosts, goes into this VST 2 folder. Point your host's plug-in path at it."
!define MUI_DIRECTORYPAGE_VARIABLE $Vst64Dir
!insertmacro MUI_PAGE_DIRECTORY

!define MUI_PAGE_HEADER_TEXT "32-bit plug-in"
!define MUI_DIRECTORYPAGE_TEXT_TOP "The 32-bit VSTVelothrix.dll, for 32-bit hosts, goes into this VST 2 folder."
!define MUI_DIRECTORYPAGE_VARIABLE $Vst32Dir
!insertmacro MUI_PAGE_DIRECTORY

!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The machine's own registry view: the 64-bit one on 64-bit Windows (the installer is a 32-bit
; program); 32-bit Windows has only the one, and refuses the flag for another.
!macro MachineRegView
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!macroend

; OPTION ("/VST64=") of the command line into VAR when given.
!macro OptionInto option var
  ClearErrors
  ${GetOptions} $R0 "${option}" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 != ""
    StrCpy ${var} $R1
  ${EndIf}
!macroend

Function SkipOn32BitWindows
  ${IfNot} ${RunningX64}
    Abort
  ${EndIf}
FunctionEnd

Function .onInit
  !insertmacro MachineRegView
  ; On 32-bit Windows $PROGRAMFILES64 and $PROGRAMFILES32 are both its one Program Files, and
  ; there is no 64-bit folder.
  ${If} ${RunningX64}
    StrCpy $Vst64Dir "$PROGRAMFILES64\VSTPlugins"
  ${EndIf}
  StrCpy $Vst32Dir "$PROGRAMFILES32\VSTPlugins"
  ; A folder given with /D stands; otherwise the one of the install before, if any.
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R1 != ""
  ${AndIf} $INSTDIR == "$PROGRAMFILES64\Velothrix"
    StrCpy $INSTDIR $R1
  ${EndIf}
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "Vst64Folder"
  ${If} $R1 != ""
  ${AndIf} ${RunningX64}
    StrCpy $Vst64Dir $R1
  ${EndIf}
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "Vst32Folder"
  ${If} $R1 != ""
    StrCpy $Vst32Dir $R1
  ${EndIf}
  ${GetParameters} $R0
  ${If} ${RunningX64}
    !insertmacro OptionInto "/VST64=" $Vst64Dir
  ${EndIf}
  !insertmacro OptionInto "/VST32=" $Vst32Dir
  Call SelectLoginOption
FunctionEnd

Section "Velothrix" SecProgram
  SectionIn RO
  !insertmacro MachineRegView
  SetShellVarContext all

  SetOutPath "$Vst32Dir"
  File "${PLUGIN32}"
  ; Beside velothrix.exe, the plug-in of its own bitness that `render` hosts: it looks there first.
  ${If} ${RunningX64}
    SetOutPath "$Vst64Dir"
    File "${PLUGIN64}"
    SetOutPath "$INSTDIR"
    File "${PROGRAM}"
    File "${PLUGIN64}"
  ${Else}
    SetOutPath "$INSTDIR"
    File "${PROGRAM32}"
    File "${PLUGIN32}"
  ${EndIf}
  File "${SOURCE_DIR}/LICENSE"
  File "${SOURCE_DIR}/THIRD-PARTY-NOTICES.md"
  SetOutPath "$INSTDIR\LICENSES"
  File "${SOURCE_DIR}/LICENSES/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Its working folder is the program's.
  SetOutPath "$INSTDIR"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\velothrix.exe" "serve --ui" "$INSTDIR\velothrix.exe" 0 \
    SW_SHOWNORMAL "" "Serve the voice changer and its control page"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velothrix"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velothrix"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velothrix.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Vst64Folder" "$Vst64Dir"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Vst32Folder" "$Vst32Dir"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The program writes its own login entry (the user's Run value, `live --resume`), without a
; console window. Unticked unless /LOGIN is given.
Section /o "Start live mode at login" SecLogin
  nsExec::Exec '"$INSTDIR\velothrix.exe" live --install-service'
  Pop $0
SectionEnd

Function SelectLoginOption
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/LOGIN" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecLogin} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

; A VST folder is removed only when nothing else is left in it: other plug-ins live there too.
Section "Uninstall"
  !insertmacro MachineRegView
  SetShellVarContext all
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "Vst64Folder"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "Vst32Folder"
  ${If} $0 != ""
    Delete "$0\VSTVelothrix.dll"
    RMDir "$0"
  ${EndIf}
  ${If} $1 != ""
    Delete "$1\VSTVelothrix.dll"
    RMDir "$1"
  ${EndIf}
  Delete "${SHORTCUT}"
  ; The login entry, if the user (or the installer) made one; the user's options file stays.
  nsExec::Exec '"$INSTDIR\velothrix.exe" live --remove-service'
  Pop $2
  Delete "$INSTDIR\velothrix.exe"
  Delete "$INSTDIR\VSTVelothrix.dll"
  Delete "$INSTDIR\LICENSE"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.md"
  RMDir /r "$INSTDIR\LICENSES"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
