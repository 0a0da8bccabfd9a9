@echo off
rem Installs zorvd-validator.exe, which lies beside this script, as the Windows
rem service "zorvd-validator" and starts it. Run it from a Command Prompt opened
rem with "Run as administrator".
rem
rem   install-service.cmd <provider ID> [more options for the node]
rem
rem   e.g. install-service.cmd prov-123456 --wallet <Solana wallet address>
rem
rem The service starts with Windows, runs as the LocalService account (its key
rem then lives in C:\Windows\ServiceProfiles\LocalService\.zorvik), and is
rem restarted 10 s after a failure (10 s, then 60 s from the third failure on).
rem Its log: C:\Windows\ServiceProfiles\LocalService\AppData\Local\Zorvik\zorvd-validator.log
setlocal
set "name=zorvd-validator"
set "exe=%~dp0zorvd-validator.exe"
set "id=%~1"
if "%id%"=="" goto usage
if not exist "%exe%" (
  echo install-service: %exe% not found: keep this script beside zorvd-validator.exe 1>&2
  exit /b 1
)
set "options="
:collect
shift
if "%~1"=="" goto create
set "options=%options% "%~1""
goto collect

:create
rem Inside binPath= every quote of the command line is written as \".
set "command=\"%exe%\" \"--id=%id%\""
if defined options set "command=%command%%options:"=\"%"
sc.exe create %name% binPath= "%command%" start= auto obj= "NT AUTHORITY\LocalService" DisplayName= "Zorvik validator node"
if errorlevel 1 (
  echo install-service: could not create the service: run this from a Command Prompt opened with "Run as administrator", and run uninstall-service.cmd first if it is installed already 1>&2
  exit /b 1
)
sc.exe description %name% "Zorvik validator node: verifies payout batches for the pool and sends heartbeats to its dispatcher."
rem Restart after a failure; "failureflag 1" applies this also when the node
rem stops itself with an error (a failed registration), not only on a crash.
sc.exe failure %name% reset= 86400 actions= restart/10000/restart/10000/restart/60000
sc.exe failureflag %name% 1
sc.exe start %name%
if errorlevel 1 (
  echo install-service: the service was installed but did not start: see its log 1>&2
  exit /b 1
)
exit /b 0

:usage
echo usage: install-service.cmd ^<provider ID^> [more options, e.g. --wallet ^<address^>] 1>&2
exit /b 2
