@echo off
rem Fetches the block list every night: run by the Task Scheduler (see README.txt).
rem
rem   nightly-bl.cmd [port]
rem
rem It lies beside nivra.exe, in the folder the archive was unpacked into, and works in any such
rem folder, blanks in its name included. The lists and bl.log go to its subfolder "lists"; the
rem password is the first line of bl.pw beside nivra.exe. The port is the argument, COM1 without
rem one. The batch file ends with nivra's exit status, which the Task Scheduler shows as the
rem task's "Last Result"; without a bl.pw that the task's account may read, nivra is not started,
rem bl.log says why and the status is 7.
setlocal
set "NIVRA_DIR=%~dp0"
set "NIVRA_DIR=%NIVRA_DIR:~0,-1%"
set "PORT=COM1"
if not "%~1"=="" set "PORT=%~1"
set "LISTS=%NIVRA_DIR%\lists"
set "LOG=%LISTS%\bl.log"

rem bl.log is UTF-8 where the console can be switched to code page 65001 (nivra writes what it
rem reports in the console's code page). A failing chcp changes nothing else: its errorlevel is
rem cleared below before anything is tested.
chcp 65001 >nul 2>&1
if not exist "%LISTS%\" mkdir "%LISTS%"
rem "(call )" sets errorlevel 0, so that only a cd that fails leaves 1.
(call )
cd /d "%LISTS%"
if errorlevel 1 exit /b 1

rem One dated line before and one after each run. %DATE% and %TIME% are written as the regional
rem settings of the task's account show them: their order and separators differ between
rem languages.
>>"%LOG%" echo %DATE% %TIME% nivra %PORT% BL: start
rem Without a password file that this account may read cmd would start nothing and leave an
rem errorlevel that says nothing: the reason goes to bl.log (and to a console, for a run by hand)
rem and the run ends with status 7, nivra's own status for a start-up that failed. The path is
rem echoed between quotes, which keep & ( ) and blanks in the folder's name from cmd's parsing.
set "PASSWORD_FILE=%NIVRA_DIR%\bl.pw"
if not exist "%PASSWORD_FILE%" goto no_password_file
(call )
type "%PASSWORD_FILE%" >nul 2>&1
if errorlevel 1 goto password_file_unreadable
rem The password "-" is the first line of standard input, here a file that only the task's
rem account may read: it never shows in the Task Manager and never passes through this batch
rem file, so & | ^ % and quotes in it reach the device as they are. A NIVRA_PASSWORD of the
rem environment would take its place: there is none here.
set "NIVRA_PASSWORD="
"%NIVRA_DIR%\nivra.exe" %PORT% - BL < "%PASSWORD_FILE%" >> "%LOG%" 2>&1
set "STATUS=%ERRORLEVEL%"
>>"%LOG%" echo %DATE% %TIME% nivra %PORT% BL: exit status %STATUS%
exit /b %STATUS%

:no_password_file
>>"%LOG%" echo %DATE% %TIME% nivra %PORT% BL: the password file "%PASSWORD_FILE%" does not exist: write the password as its first line (README.txt, "Scheduled runs")
>&2 echo nivra %PORT% BL: the password file "%PASSWORD_FILE%" does not exist: write the password as its first line (README.txt, "Scheduled runs")
goto end_without_nivra

:password_file_unreadable
>>"%LOG%" echo %DATE% %TIME% nivra %PORT% BL: the password file "%PASSWORD_FILE%" cannot be read by the account "%USERNAME%": let that account read it (icacls, README.txt "Scheduled runs")
>&2 echo nivra %PORT% BL: the password file "%PASSWORD_FILE%" cannot be read by the account "%USERNAME%": let that account read it (icacls, README.txt "Scheduled runs")

:end_without_nivra
>>"%LOG%" echo %DATE% %TIME% nivra %PORT% BL: exit status 7
exit /b 7
