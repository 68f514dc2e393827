#!/usr/bin/env bash
# Fails when an object of the binding layer imports one of the system
# functions that the layer binds by name at first use: a static import would
# load the library from wherever the loader looks first.
# Usage: check-imports.sh <nm> <static library>...
set -euo pipefail
nm=$1
shift
bound=(
  GetSecurityInfo SetEntriesInAclW SetSecurityInfo AllocateAndInitializeSid ConvertSidToStringSidW CopySid EqualSid
  GetLengthSid GetTokenInformation OpenProcessToken RegCloseKey RegCreateKeyExW RegDeleteValueW RegGetValueW
  RegSetValueExW RegOpenKeyExW RegEnumKeyExW RegEnumValueW RegDeleteTreeW
  CreateFontW DeleteObject SelectObject
  CloseHandle CreateProcessW GetExitCodeProcess SearchPathW FormatMessageW GetCurrentProcess GetCurrentProcessId GetModuleHandleW LocalAlloc LocalFree MapViewOfFile
  OpenFileMappingW OpenProcess UnmapViewOfFile
  Shell_NotifyIconW
  AppendMenuW BeginPaint CreatePopupMenu CreateWindowExW DefWindowProcW DestroyWindow DispatchMessageW DrawIconEx
  DrawTextExW DrawTextW EndPaint FindWindowW GetClientRect GetCursorPos GetMenuDefaultItem GetMessageW
  GetSystemMetrics GetWindowLongPtrW GetWindowLongW GetWindowTextLengthW GetWindowTextW InvalidateRect
  IsDialogMessageW IsWindow MsgWaitForMultipleObjects LoadCursorW LoadIconW MessageBoxW PeekMessageW PostMessageW PostQuitMessage RegisterClassExW
  SendMessageW SetFocus SetForegroundWindow SetMenuDefaultItem SetWindowLongPtrW SetWindowLongW SetWindowTextW
  ShowWindow TrackPopupMenu TranslateMessage UpdateWindow WaitMessage
  CertCreateCertificateContext CryptUIDlgViewContext
)
undefined=$("$nm" -u "$@")
if ! grep -q '__imp_LoadLibraryExW' <<<"$undefined"; then
  echo "the layer does not load its libraries itself" >&2
  exit 1
fi
status=0
for f in "${bound[@]}"; do
  if grep -Eq "(^|[[:space:]])(__imp_)?$f\$" <<<"$undefined"; then
    echo "imported statically: $f" >&2
    status=1
  fi
done
exit $status
