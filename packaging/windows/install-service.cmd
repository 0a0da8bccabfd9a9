@echo off
rem Installs zorvd-validator.exe, which lies beside this script, as the Windows
rem service "zorvd-validator" and starts it. Run it from a Command Prompt opened
rem with "Run as administrator".
rem
rem   install-service.cmd <provider ID> [more options for the node]
rem
rem   e.g. install-service.cmd prov-123456 --wallet <Solana wallet address>
rem
rem The program and uninstall-service.cmd are copied to
rem %ProgramFiles%\Zorvik Validator, which only administrators can change, and
rem the service runs the program from there: never from this folder (often
rem Downloads), where any program of the user could replace it or put a DLL
rem beside it.
rem
rem The service starts with Windows, runs as the LocalService account (its key
rem then lives in C:\Windows\ServiceProfiles\LocalService\.zorvik), and is
rem restarted 10 s after a failure (10 s, then 60 s from the third failure on).
rem Its log: C:\Windows\ServiceProfiles\LocalService\AppData\Local\Zorvik\zorvd-validator.log
rem
rem A service gets environment variables only through its registry value
rem "Environment": this script sets there the node's settings for a service
rem (batches from the dispatcher, registering again when the dispatcher has
rem forgotten the node, the status page at http://127.0.0.1:8789/, and GOOS
rem and GOARCH, which the node sends at registration so that the pool can tell
rem Windows nodes apart). The setup program (setup.nsi) registers the service
rem with this account, these restart actions and this value, read from here.
rem
rem Arguments are taken exactly as given, also with the ampersand, the pipe,
rem the caret, parentheses or the exclamation mark in them (quote such an
rem argument on the command line): they are read while delayed expansion is
rem off, and afterwards used only through delayed expansion, whose results the
rem command parser never sees.
setlocal EnableExtensions DisableDelayedExpansion
set "name=zorvd-validator"
set "source=%~dp0"
rem The 64-bit Program Files folder, also when a 32-bit Command Prompt runs
rem this (its %ProgramFiles% is the one of 32-bit programs).
set "programs=%ProgramW6432%"
if not defined programs set "programs=%ProgramFiles%"
set "id=%~1"
if not defined id goto usage
set "count=0"
:collect
shift
if "%~1"=="" goto collected
set /a count+=1
set "arg%count%=%~1"
goto collect

:collected
setlocal EnableDelayedExpansion
set "target=!programs!\Zorvik Validator"
set "exe=!target!\zorvd-validator.exe"
if not exist "!source!zorvd-validator.exe" (
  echo install-service: !source!zorvd-validator.exe not found: keep this script beside zorvd-validator.exe 1>&2
  exit /b 1
)
rem The service's command line: each argument between quotes, which binPath=
rem writes as \". A value that ends in a backslash would swallow the quote
rem after it, so it is refused. (A goto loop rather than "for": the index is
rem put in by percent expansion, before delayed expansion reads the
rem argument it names.)
set "command=\"!exe!\" \"--id=!id!\""
set "v=!id!"
if "%v:~-1%"=="\" goto trailing_backslash
set "i=0"
:build
if %i% geq %count% goto built
set /a i+=1
set "v=!arg%i%!"
if "%v:~-1%"=="\" goto trailing_backslash
set "command=!command! \"!arg%i%!\""
goto build

:built
sc.exe query !name! >nul 2>&1
if not errorlevel 1 (
  echo install-service: the service !name! is installed already: run uninstall-service.cmd first 1>&2
  exit /b 1
)

if /i not "!source!"=="!target!\" (
  if not exist "!target!\" mkdir "!target!"
  copy /y "!source!zorvd-validator.exe" "!exe!" >nul
  if errorlevel 1 goto copy_failed
  copy /y "!source!uninstall-service.cmd" "!target!\uninstall-service.cmd" >nul
  if errorlevel 1 goto copy_failed
)

sc.exe create !name! binPath= "!command!" start= auto obj= "NT AUTHORITY\LocalService" DisplayName= "Zorvik validator node"
if errorlevel 1 (
  echo install-service: could not create the service: run this from a Command Prompt opened with "Run as administrator", and run uninstall-service.cmd first if it is installed already 1>&2
  exit /b 1
)
sc.exe description !name! "Zorvik validator node: verifies payout batches for the pool and sends heartbeats to its dispatcher."
rem Restart after a failure; "failureflag 1" applies this also when the node
rem stops itself with an error (a failed registration), not only on a crash.
sc.exe failure !name! reset= 86400 actions= restart/10000/restart/10000/restart/60000
sc.exe failureflag !name! 1
reg.exe add "HKLM\System\CurrentControlSet\Services\!name!" /v Environment /t REG_MULTI_SZ /d "ZORVIK_BATCH_SOURCE=dispatcher\0ZORVIK_REREGISTER=1\0ZORVIK_STATUS_ADDR=127.0.0.1:8789\0GOOS=windows\0GOARCH=amd64" /f >nul
if errorlevel 1 (
  echo install-service: the service was installed, but its environment could not be set: run uninstall-service.cmd, then this script again 1>&2
  exit /b 1
)
sc.exe start !name!
if errorlevel 1 (
  echo install-service: the service was installed but did not start: see its log 1>&2
  exit /b 1
)
exit /b 0

:trailing_backslash
echo install-service: an argument ends in a backslash: leave it out, e.g. C:\dir rather than C:\dir\ 1>&2
exit /b 2

:copy_failed
echo install-service: could not copy the program to !target!: run this from a Command Prompt opened with "Run as administrator" 1>&2
exit /b 1

:usage
echo usage: install-service.cmd ^<provider ID^> [more options, e.g. --wallet ^<address^>] 1>&2
exit /b 2
