; The setup program of the Zorvik validator node for Windows x86-64 (NSIS 3,
; 64-bit Unicode). scripts/windows-package.sh builds it on Linux:
;
;   makensis -DVERSION=<x.y.z> -DSTAGE=<folder> -DOUTFILE=<setup.exe> [-DSIGN=<command>] setup.nsi
;
; STAGE holds what is installed: zorvd-validator.exe, README.txt and, when the
; build has it, zorvik-node.exe. SIGN, when given, is a command that signs the
; file named by its last argument in place; the uninstaller is signed with it
; as it is written.
;
; It installs per machine into %ProgramFiles%\Zorvik Validator and registers
; the Windows service "zorvd-validator" the way install-service.cmd does
; (the same account, start type, restart actions and "Environment" value,
; read from that script when this one is compiled, so that both register the
; same service). Running it again upgrades the program or changes a setting:
; the settings it was given are remembered under HKLM\Software\Zorvik\Validator
; and shown again, and the service's key folder and state directory are never
; touched. It never overwrites a key.
;
; Command line (besides NSIS' own /S for a silent run):
;   /ID=<provider ID>  /WALLET=<address>  /DISPATCHER=<URL>  /MOVEKEY=yes|no
; Each option is one argument; quote it when its value holds a blank, e.g.
; "/WALLET=a b" or /WALLET="a b". A value is taken whole, "//", "&" and all.
; An option left out keeps the remembered value; an empty one (/WALLET=)
; clears it. Exit codes: 0 installed and running; 1 failed (nothing started);
; 2 a wrong or missing option; 3 installed, but the service is not running
; yet (its log says why).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true

!ifndef VERSION
  !error "define VERSION, STAGE and OUTFILE (see the top of this file)"
!endif
!ifndef STAGE
  !error "define VERSION, STAGE and OUTFILE (see the top of this file)"
!endif
!ifndef OUTFILE
  !error "define VERSION, STAGE and OUTFILE (see the top of this file)"
!endif

!define PRODUCT "Zorvik validator node"
!define PUBLISHER "Zorvik"
!define SERVICE "zorvd-validator"
!define SETTINGS_KEY "Software\Zorvik\Validator"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zorvik Validator"
!define SERVICE_KEY "System\CurrentControlSet\Services\${SERVICE}"
!define SIGNUP_URL "https://zorvik.network/signup"
!define DEFAULT_DISPATCHER "https://api.zorvik.network"
; The account of LocalService, whose profile holds the service's key folder.
!define LOCAL_SERVICE_PROFILE "SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-19"

; How the service is registered, stated once in install-service.cmd.
!searchparse /file "install-service.cmd" `/t REG_MULTI_SZ /d "` SERVICE_ENVIRONMENT `"`
!searchparse /file "install-service.cmd" `sc.exe failure !name! ` SERVICE_FAILURE_ACTIONS
!searchparse /file "install-service.cmd" `sc.exe description !name! "` SERVICE_DESCRIPTION `"`
!searchparse /file "install-service.cmd" `DisplayName= "` SERVICE_DISPLAY_NAME `"`
!searchparse /file "install-service.cmd" `obj= "` SERVICE_ACCOUNT `"`
!searchparse "${SERVICE_ENVIRONMENT}" `ZORVIK_STATUS_ADDR=` STATUS_ADDR `\0`
!define STATUS_URL "http://${STATUS_ADDR}/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Zorvik Validator"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"'
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "nsDialogs.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Var ProviderID
Var Wallet
Var Dispatcher
Var MoveKey ; "yes", "no", or "" (not asked: nothing to move)
Var ShowAdvanced
Var OptionError
Var ServiceHome
Var UserHome
Var OfferMove
Var Dialog
Var IDField
Var WalletField
Var AdvancedBox
Var DispatcherField
Var MoveRadio

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "This installs the Zorvik validator node as a Windows service: it starts with Windows, verifies payout batches for the pool, signs them with its validator key and shows its status at ${STATUS_URL} on this computer.$\r$\n$\r$\nRun this setup again later to upgrade or to change a setting: the key, its signing record and the settings are kept.$\r$\n$\r$\nYou need your provider ID. No ID yet? Sign up at ${SIGNUP_URL}."
!insertmacro MUI_PAGE_WELCOME
Page custom ProviderPage ProviderPageLeave
Page custom AdvancedPage AdvancedPageLeave
Page custom KeyPage KeyPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "The validator node is installed"
!define MUI_FINISHPAGE_TEXT "The service $\"${SERVICE}$\" runs as LocalService; its status page is in the Start menu.$\r$\n$\r$\nIts key folder, to back up whole (README.txt says how):$\r$\n$ServiceHome\.zorvik"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Open the status page"
!define MUI_FINISHPAGE_RUN_FUNCTION OpenStatusPage
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---- helpers shared by the setup and the uninstaller ----

; The service's profile: where LocalService keeps its key folder and its
; state directory. Windows records it under the account's SID; the fallback
; is where Windows puts it.
!macro ServiceHomeFunction prefix
  Function ${prefix}FindServiceHome
    ReadRegStr $0 HKLM "${LOCAL_SERVICE_PROFILE}" "ProfileImagePath"
    ExpandEnvStrings $0 $0
    ${If} $0 == ""
      StrCpy $0 "$WINDIR\ServiceProfiles\LocalService"
    ${EndIf}
    StrCpy $ServiceHome $0
  FunctionEnd

  ; The service's state as "sc query" names it (RUNNING, STOPPED, ...) in $0,
  ; or "" when the service is not installed.
  Function ${prefix}ServiceState
    nsExec::ExecToStack 'sc.exe query ${SERVICE}'
    Pop $0
    Pop $1
    ${If} $0 != 0
      StrCpy $0 ""
      Return
    ${EndIf}
    StrCpy $0 "UNKNOWN"
    Push $1
    Push "RUNNING"
    Call ${prefix}Contains
    Pop $2
    ${If} $2 == 1
      StrCpy $0 "RUNNING"
      Return
    ${EndIf}
    Push $1
    Push "STOPPED"
    Call ${prefix}Contains
    Pop $2
    ${If} $2 == 1
      StrCpy $0 "STOPPED"
    ${EndIf}
  FunctionEnd

  ; Pushes 1 when the text below the top of the stack contains the top one.
  Function ${prefix}Contains
    Exch $R1 ; needle
    Exch
    Exch $R0 ; haystack
    Push $R2
    Push $R3
    Push $R4
    StrLen $R2 $R1
    StrCpy $R3 0
    ${Do}
      StrCpy $R4 $R0 $R2 $R3
      ${If} $R4 == ""
        StrCpy $R4 0
        ${Break}
      ${EndIf}
      ${If} $R4 S== $R1
        StrCpy $R4 1
        ${Break}
      ${EndIf}
      IntOp $R3 $R3 + 1
    ${Loop}
    StrCpy $R0 $R4
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd

  ; Stops the service when it runs and waits up to 60 s for it to stop: its
  ; program cannot be replaced or removed while it runs. $0 is "" when it
  ; is stopped or not installed, else the error.
  Function ${prefix}StopService
    Call ${prefix}ServiceState
    ${If} $0 == ""
    ${OrIf} $0 == "STOPPED"
      StrCpy $0 ""
      Return
    ${EndIf}
    DetailPrint "Stopping the service ${SERVICE}"
    nsExec::ExecToLog 'sc.exe stop ${SERVICE}'
    Pop $0
    ${ForEach} $3 1 120 + 1
      Call ${prefix}ServiceState
      ${If} $0 == "STOPPED"
        StrCpy $0 ""
        Return
      ${EndIf}
      Sleep 500
    ${Next}
    StrCpy $0 "the service ${SERVICE} did not stop within 60 s: stop it with $\"sc stop ${SERVICE}$\" in a Command Prompt opened with $\"Run as administrator$\", then run this again"
  FunctionEnd
!macroend
!insertmacro ServiceHomeFunction ""
!insertmacro ServiceHomeFunction "un."

; ---- the command line and the settings ----

; Takes one argument of the command line (in $R3).
Function TakeOption
  StrCpy $R7 $R3 4
  ${If} $R7 == "/ID="
    StrCpy $ProviderID $R3 "" 4
    Return
  ${EndIf}
  StrCpy $R7 $R3 8
  ${If} $R7 == "/WALLET="
    StrCpy $Wallet $R3 "" 8
    Return
  ${EndIf}
  StrCpy $R7 $R3 12
  ${If} $R7 == "/DISPATCHER="
    StrCpy $Dispatcher $R3 "" 12
    Return
  ${EndIf}
  StrCpy $R7 $R3 9
  ${If} $R7 == "/MOVEKEY="
    StrCpy $R7 $R3 "" 9
    ${If} $R7 == "yes"
    ${OrIf} $R7 == "no"
      StrCpy $MoveKey $R7
      Return
    ${EndIf}
    StrCpy $OptionError "/MOVEKEY= takes yes or no, got $\"$R7$\""
    Return
  ${EndIf}
  ${If} $R3 == "/S"
  ${OrIf} $R3 == "/NCRC"
    Return
  ${EndIf}
  StrCpy $OptionError "unknown option $\"$R3$\": the options are /S, /ID=, /WALLET=, /DISPATCHER= and /MOVEKEY=yes|no"
FunctionEnd

; Splits the command line into arguments by blanks outside double quotes,
; with the quotes removed, so that a value reaches its setting whole.
Function ParseCommandLine
  ${GetParameters} $R0
  StrLen $R2 $R0
  StrCpy $R1 0 ; index
  StrCpy $R3 "" ; the argument so far
  StrCpy $R4 0 ; inside quotes
  StrCpy $R5 0 ; an argument has begun
  ${DoWhile} $R1 < $R2
    StrCpy $R6 $R0 1 $R1
    IntOp $R1 $R1 + 1
    ${If} $R6 == '"'
      IntOp $R4 1 - $R4
      StrCpy $R5 1
    ${ElseIf} $R4 == 0
    ${AndIf} $R6 == " "
      ${If} $R5 == 1
        Call TakeOption
      ${EndIf}
      StrCpy $R3 ""
      StrCpy $R5 0
    ${Else}
      StrCpy $R3 "$R3$R6"
      StrCpy $R5 1
    ${EndIf}
  ${Loop}
  ${If} $R5 == 1
    Call TakeOption
  ${EndIf}
FunctionEnd

; Checks setting value $R0 named $R1; sets $OptionError when the service's
; command line could not carry it: a double quote would end the argument,
; and a backslash at its end would swallow the closing quote.
Function CheckValue
  Push $R2
  Push $R3
  StrCpy $R3 0
  ${Do}
    StrCpy $R2 $R0 1 $R3
    ${If} $R2 == ""
      ${Break}
    ${EndIf}
    ${If} $R2 == '"'
      StrCpy $OptionError "the $R1 cannot hold a double quote ($\")"
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  StrCpy $R2 $R0 1 -1
  ${If} $R2 == "\"
    StrCpy $OptionError "the $R1 cannot end in a backslash"
  ${EndIf}
  Pop $R3
  Pop $R2
FunctionEnd

Function CheckSettings
  ${If} $ProviderID == ""
    StrCpy $OptionError "the provider ID is required: pass /ID=<your provider ID> (get one at ${SIGNUP_URL})"
    Return
  ${EndIf}
  StrCpy $R0 $ProviderID
  StrCpy $R1 "provider ID"
  Call CheckValue
  StrCpy $R0 $Wallet
  StrCpy $R1 "wallet address"
  Call CheckValue
  StrCpy $R0 $Dispatcher
  StrCpy $R1 "dispatcher URL"
  Call CheckValue
FunctionEnd

; Writes the line $1 to standard error, when the setup has one (a silent run
; from a script with its output redirected).
Function WriteStderr
  System::Call 'kernel32::GetStdHandle(i -12) p.r2'
  ${If} $2 P<> 0
  ${AndIf} $2 P<> -1
    FileWrite $2 "$1$\r$\n"
  ${EndIf}
FunctionEnd

; Fails the setup with the exit code $0 and the message $1 (shown when a
; window is up, and always in the details and on standard error).
Function FailSetup
  DetailPrint "setup: $1"
  Push $1
  StrCpy $1 "setup: $1"
  Call WriteStderr
  Pop $1
  MessageBox MB_ICONSTOP|MB_OK "$1" /SD IDOK
  SetErrorLevel $0
  Quit
FunctionEnd

Function .onInit
  SetRegView 64
  ${IfNot} ${RunningX64}
    StrCpy $0 1
    StrCpy $1 "${PRODUCT} needs 64-bit Windows."
    Call FailSetup
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    StrCpy $0 1
    StrCpy $1 "The setup installs a service for the whole computer: run it as an administrator."
    Call FailSetup
  ${EndIf}
  ReadRegStr $ProviderID HKLM "${SETTINGS_KEY}" "ProviderID"
  ReadRegStr $Wallet HKLM "${SETTINGS_KEY}" "Wallet"
  ReadRegStr $Dispatcher HKLM "${SETTINGS_KEY}" "DispatcherURL"
  StrCpy $ShowAdvanced 0
  ${If} $Dispatcher != ""
    StrCpy $ShowAdvanced 1
  ${EndIf}
  StrCpy $MoveKey ""
  StrCpy $OptionError ""
  Call ParseCommandLine
  ${If} $OptionError != ""
    StrCpy $0 2
    StrCpy $1 "$OptionError"
    Call FailSetup
  ${EndIf}

  ; One identity: a key made by a console run of this user goes to the
  ; service before the service first starts, if the service has none. The
  ; node keeps its key in %USERPROFILE%\.zorvik.
  Call FindServiceHome
  ReadEnvStr $UserHome "USERPROFILE"
  StrCpy $OfferMove 0
  ${If} $UserHome != ""
  ${AndIf} $UserHome != $ServiceHome
  ${AndIf} ${FileExists} "$UserHome\.zorvik\validator.key"
  ${AndIfNot} ${FileExists} "$ServiceHome\.zorvik\validator.key"
    StrCpy $OfferMove 1
  ${EndIf}

  ${If} ${Silent}
    Call CheckSettings
    ${If} $OptionError != ""
      StrCpy $0 2
      StrCpy $1 "$OptionError"
      Call FailSetup
    ${EndIf}
    ${If} $OfferMove == 1
    ${AndIf} $MoveKey == ""
      StrCpy $0 2
      StrCpy $1 "$UserHome\.zorvik holds a validator key and the service has none: pass /MOVEKEY=yes to move that folder to the service (one identity) or /MOVEKEY=no to let the service make its own key"
      Call FailSetup
    ${EndIf}
  ${EndIf}
  ${If} $OfferMove == 0
    StrCpy $MoveKey ""
  ${ElseIf} $MoveKey == ""
    StrCpy $MoveKey "yes"
  ${EndIf}
FunctionEnd

; ---- pages ----

Function OpenSignup
  ExecShell "open" "${SIGNUP_URL}"
FunctionEnd

Function OpenStatusPage
  ExecShell "open" "${STATUS_URL}"
FunctionEnd

Function ProviderPage
  !insertmacro MUI_HEADER_TEXT "Your provider" "The node registers with the pool under your provider ID."
  nsDialogs::Create 1018
  Pop $Dialog
  ${If} $Dialog == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 10u "&Provider ID (required):"
  Pop $0
  ${NSD_CreateText} 0 12u 100% 13u "$ProviderID"
  Pop $IDField
  ${NSD_CreateLabel} 0 28u 60% 10u "No provider ID yet? Sign up at"
  Pop $0
  ${NSD_CreateLink} 0 39u 100% 10u "${SIGNUP_URL}"
  Pop $0
  ${NSD_OnClick} $0 OpenSignup
  ${NSD_CreateLabel} 0 58u 100% 10u "&Wallet address for payouts (optional):"
  Pop $0
  ${NSD_CreateText} 0 70u 100% 13u "$Wallet"
  Pop $WalletField
  ${NSD_CreateCheckbox} 0 96u 100% 12u "&Advanced: choose the pool's dispatcher"
  Pop $AdvancedBox
  ${If} $ShowAdvanced == 1
    ${NSD_Check} $AdvancedBox
  ${EndIf}
  ${NSD_SetFocus} $IDField
  nsDialogs::Show
FunctionEnd

Function ProviderPageLeave
  ${NSD_GetText} $IDField $ProviderID
  ${NSD_GetText} $WalletField $Wallet
  ${NSD_GetState} $AdvancedBox $ShowAdvanced
  ${If} $ShowAdvanced == ${BST_CHECKED}
    StrCpy $ShowAdvanced 1
  ${Else}
    StrCpy $ShowAdvanced 0
  ${EndIf}
  StrCpy $OptionError ""
  ${If} $ProviderID == ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "Enter your provider ID. No ID yet? Sign up at ${SIGNUP_URL}."
    Abort
  ${EndIf}
  Call CheckSettings
  ${If} $OptionError != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "Please correct this: $OptionError."
    Abort
  ${EndIf}
FunctionEnd

Function AdvancedPage
  ${If} $ShowAdvanced != 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Advanced" "The pool's dispatcher, which hands out batches and takes the signatures."
  nsDialogs::Create 1018
  Pop $Dialog
  ${NSD_CreateLabel} 0 0 100% 10u "&Dispatcher URL (empty: ${DEFAULT_DISPATCHER}):"
  Pop $0
  ${NSD_CreateText} 0 12u 100% 13u "$Dispatcher"
  Pop $DispatcherField
  ${NSD_SetFocus} $DispatcherField
  ${NSD_CreateLabel} 0 32u 100% 30u "Change it only when your pool tells you to. The node sends your provider ID and its signatures there."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function AdvancedPageLeave
  ${NSD_GetText} $DispatcherField $Dispatcher
  StrCpy $OptionError ""
  Call CheckSettings
  ${If} $OptionError != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "Please correct this: $OptionError."
    Abort
  ${EndIf}
FunctionEnd

Function KeyPage
  ${If} $OfferMove != 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Your validator key" "Keep one identity for your node."
  nsDialogs::Create 1018
  Pop $Dialog
  ${NSD_CreateLabel} 0 0 100% 40u "You have run the node in a Command Prompt: its key and signing record are in$\r$\n$UserHome\.zorvik$\r$\nThe service has no key yet. Moved to the service, that folder keeps your node's identity; otherwise the service makes a new key, a second identity."
  Pop $0
  ${NSD_CreateRadioButton} 0 48u 100% 12u "&Move the folder to the service (recommended)"
  Pop $MoveRadio
  ${NSD_CreateRadioButton} 0 62u 100% 12u "&Leave it; the service makes its own key"
  Pop $0
  ${If} $MoveKey == "no"
    ${NSD_Check} $0
  ${Else}
    ${NSD_Check} $MoveRadio
  ${EndIf}
  ${NSD_CreateLabel} 0 82u 100% 30u "Moving: stop the node in the Command Prompt first (Ctrl+C). Afterwards the key is the service's only; run the node as the service, not in the Command Prompt as well."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function KeyPageLeave
  ${NSD_GetState} $MoveRadio $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $MoveKey "yes"
  ${Else}
    StrCpy $MoveKey "no"
  ${EndIf}
FunctionEnd

; ---- installing ----

; Moves the user's key folder to the service's profile. Copied, not renamed:
; new files take the access rights of the service's profile, which lets
; LocalService read them; a renamed folder would keep the user's. The copy
; must be whole before the original goes, and no file of the service's is
; overwritten.
Function MoveKeyFolder
  StrCpy $5 "$UserHome\.zorvik"
  StrCpy $6 "$ServiceHome\.zorvik"
  StrCpy $7 "$UserHome\.zorvik.moving"
  DetailPrint "Moving $5 to $6"
  ; A node still running from that folder keeps its files open, and an
  ; open file stops the folder from being renamed.
  ClearErrors
  Rename "$5" "$7"
  ${If} ${Errors}
    StrCpy $0 1
    StrCpy $1 "$5 is in use: stop the node running in your Command Prompt (Ctrl+C), then run this setup again."
    Call FailSetup
  ${EndIf}
  CreateDirectory "$6"
  FindFirst $8 $9 "$7\*"
  ${DoWhile} $9 != ""
    ${If} $9 != "."
    ${AndIf} $9 != ".."
    ${AndIf} ${FileExists} "$6\$9"
      FindClose $8
      Rename "$7" "$5"
      StrCpy $0 1
      StrCpy $1 "$6 already holds $9: nothing was moved. Compare the two folders, keep one, then run this setup again."
      Call FailSetup
    ${EndIf}
    FindNext $8 $9
  ${Loop}
  FindClose $8
  ClearErrors
  CopyFiles /SILENT "$7\*" "$6"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$6\validator.key"
    Rename "$7" "$5"
    StrCpy $0 1
    StrCpy $1 "could not copy $5 to $6: nothing was moved; the service was not started."
    Call FailSetup
  ${EndIf}
  RMDir /r "$7"
  DetailPrint "The service now has the key of $5"
FunctionEnd

; The service's command line in $0: each argument quoted (no value holds a
; quote or ends in a backslash: CheckValue). It goes to the service manager
; as it is, through its API rather than sc.exe's command line.
Function ServiceCommandLine
  StrCpy $0 '"$INSTDIR\zorvd-validator.exe" "--id=$ProviderID"'
  ${If} $Wallet != ""
    StrCpy $0 '$0 "--wallet=$Wallet"'
  ${EndIf}
  ${If} $Dispatcher != ""
    StrCpy $0 '$0 "--dispatcher=$Dispatcher"'
  ${EndIf}
FunctionEnd

; Creates the service, or gives an existing one the settings of this run.
Function RegisterService
  Call ServiceCommandLine
  StrCpy $9 $0
  ; SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 3) p.r4 ?e'
  Pop $5
  ${If} $4 P= 0
    StrCpy $0 1
    StrCpy $1 "could not open the service manager (error $5): run the setup as an administrator"
    Call FailSetup
  ${EndIf}
  ; SERVICE_ALL_ACCESS; a service of its own process (0x10), started
  ; automatically (2), a failure logged (1).
  System::Call 'advapi32::OpenServiceW(p r4, w "${SERVICE}", i 0xF01FF) p.r6'
  ${If} $6 P= 0
    DetailPrint "Registering the service ${SERVICE}: $9"
    System::Call 'advapi32::CreateServiceW(p r4, w "${SERVICE}", w "${SERVICE_DISPLAY_NAME}", i 0xF01FF, i 0x10, i 2, i 1, w r9, p 0, p 0, p 0, w "${SERVICE_ACCOUNT}", p 0) p.r6 ?e'
    Pop $5
    StrCpy $7 0
    ${If} $6 P<> 0
      StrCpy $7 1
    ${EndIf}
  ${Else}
    DetailPrint "Updating the service ${SERVICE}: $9"
    System::Call 'advapi32::ChangeServiceConfigW(p r6, i 0x10, i 2, i 1, w r9, p 0, p 0, p 0, w "${SERVICE_ACCOUNT}", p 0, w "${SERVICE_DISPLAY_NAME}") i.r7 ?e'
    Pop $5
  ${EndIf}
  ${If} $6 P<> 0
    System::Call 'advapi32::CloseServiceHandle(p r6)'
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r4)'
  ${If} $7 == 0
    StrCpy $0 1
    StrCpy $1 "could not register the service ${SERVICE} (error $5): run this setup again"
    Call FailSetup
  ${EndIf}
  nsExec::ExecToLog 'sc.exe description ${SERVICE} "${SERVICE_DESCRIPTION}"'
  Pop $2
  ; Restart after a failure, also when the node stops itself with an error.
  nsExec::ExecToLog 'sc.exe failure ${SERVICE} ${SERVICE_FAILURE_ACTIONS}'
  Pop $2
  nsExec::ExecToLog 'sc.exe failureflag ${SERVICE} 1'
  Pop $2
  ; A service gets environment variables only through this value.
  nsExec::ExecToLog 'reg.exe add "HKLM\${SERVICE_KEY}" /v Environment /t REG_MULTI_SZ /d "${SERVICE_ENVIRONMENT}" /f'
  Pop $2
  ${If} $2 != 0
    StrCpy $0 1
    StrCpy $1 "could not set the service's environment (reg.exe said $2): run this setup again"
    Call FailSetup
  ${EndIf}
FunctionEnd

Function StartService
  DetailPrint "Starting the service ${SERVICE}"
  nsExec::ExecToStack 'sc.exe start ${SERVICE}'
  Pop $2
  Pop $2
  ; It counts as running once registered with the dispatcher.
  ${ForEach} $3 1 60 + 1
    Call ServiceState
    ${If} $0 == "RUNNING"
      DetailPrint "The service ${SERVICE} is running"
      Return
    ${EndIf}
    Sleep 500
  ${Next}
  DetailPrint "The service ${SERVICE} is not running yet ($0): see $ServiceHome\AppData\Local\Zorvik\zorvd-validator.log"
  StrCpy $1 "setup: installed, but the service is not running yet ($0): see $ServiceHome\AppData\Local\Zorvik\zorvd-validator.log"
  Call WriteStderr
  MessageBox MB_ICONEXCLAMATION|MB_OK "The node is installed, but its service is not running yet ($0). Its log says why:$\r$\n$ServiceHome\AppData\Local\Zorvik\zorvd-validator.log$\r$\n$\r$\nWindows restarts it after a failure." /SD IDOK
  SetErrorLevel 3
FunctionEnd

Section "Install"
  SetShellVarContext all
  ; Before the service can first start.
  ${If} $MoveKey == "yes"
    Call MoveKeyFolder
  ${EndIf}
  Call StopService
  ${If} $0 != ""
    StrCpy $1 $0
    StrCpy $0 1
    Call FailSetup
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${STAGE}\zorvd-validator.exe"
  !if /FileExists "${STAGE}\zorvik-node.exe"
    File "${STAGE}\zorvik-node.exe"
  !endif
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  Call RegisterService
  WriteRegStr HKLM "${SETTINGS_KEY}" "ProviderID" "$ProviderID"
  WriteRegStr HKLM "${SETTINGS_KEY}" "Wallet" "$Wallet"
  WriteRegStr HKLM "${SETTINGS_KEY}" "DispatcherURL" "$Dispatcher"
  WriteRegStr HKLM "${SETTINGS_KEY}" "Version" "${VERSION}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zorvd-validator.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${STATUS_URL}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  CreateDirectory "$SMPROGRAMS\Zorvik Validator"
  WriteINIStr "$SMPROGRAMS\Zorvik Validator\Zorvik validator status.url" "InternetShortcut" "URL" "${STATUS_URL}"

  Call StartService
SectionEnd

; ---- uninstalling ----

Function un.onInit
  SetRegView 64
  Call un.FindServiceHome
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.StopService
  ${If} $0 != ""
    DetailPrint "uninstall: $0"
    MessageBox MB_ICONSTOP|MB_OK "$0" /SD IDOK
    SetErrorLevel 1
    Quit
  ${EndIf}
  Call un.ServiceState
  ${If} $0 != ""
    nsExec::ExecToLog 'sc.exe delete ${SERVICE}'
    Pop $0
  ${EndIf}
  Delete "$INSTDIR\zorvd-validator.exe"
  Delete "$INSTDIR\zorvik-node.exe"
  Delete "$INSTDIR\README.txt"
  ; Left by install-service.cmd when the service was first installed that way.
  Delete "$INSTDIR\uninstall-service.cmd"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Zorvik Validator\Zorvik validator status.url"
  RMDir "$SMPROGRAMS\Zorvik Validator"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKLM "Software\Zorvik"
  DetailPrint "Kept: the key folder $ServiceHome\.zorvik (the key and its signing record) and the state directory $ServiceHome\AppData\Local\Zorvik (the log)."
  MessageBox MB_ICONINFORMATION|MB_OK "The validator node is removed. Kept, so that a new install keeps your node's identity:$\r$\n$\r$\n$ServiceHome\.zorvik (the key and its signing record)$\r$\n$ServiceHome\AppData\Local\Zorvik (the state and the log)$\r$\n$\r$\nBack up the .zorvik folder whole; delete both only when this node is retired." /SD IDOK
SectionEnd
