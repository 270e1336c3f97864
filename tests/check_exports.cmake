# Checks the shipped library: no C++ runtime, no heap, exactly the UHF
# exports, SONAME libuhf.so.1.
execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
if(dyn MATCHES "libstdc\\+\\+|libgcc_s|libc\\+\\+")
  message(FATAL_ERROR "library needs a C++ runtime:\n${dyn}")
endif()
if(NOT dyn MATCHES "SONAME[^\n]*\\[libuhf\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libuhf.so.1:\n${dyn}")
endif()
# The C library is the only run-time dependency.
string(REGEX MATCHALL "NEEDED[^\n]*\\[[^]\n]*\\]" needed "${dyn}")
foreach(entry ${needed})
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" lib "${entry}")
  if(NOT lib MATCHES "^(libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
    message(FATAL_ERROR "library needs ${lib}:\n${dyn}")
  endif()
endforeach()

execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE defined)
execute_process(COMMAND nm -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined)
# __cxa_finalize is the C library's own hook for shared objects;
# freeaddrinfo hands back the list getaddrinfo made for a network port (the
# C library's allocation, not the library's).
string(REGEX REPLACE "[^\n]*__cxa_finalize[^\n]*" "" undefined "${undefined}")
string(REGEX REPLACE "[^\n]*freeaddrinfo[^\n]*" "" undefined "${undefined}")
if(undefined MATCHES "malloc|calloc|realloc|free|_Znw|_Zna|_Zdl|_Zda|_ZSt|_ZTV|_ZTI|__cxa_|__gxx_|_Unwind")
  message(FATAL_ERROR "library uses the heap or the C++ runtime:\n${undefined}")
endif()

# Every export of the public interface is there, and nothing else is: the
# 41 operations, the calls beside them and the reader handles' calls.
set(expected
    UHFOpenAndConnect UHFCloseAndDisconnect UHFFlagCrcOn UHFFlafCrcOff
    SerialPortControl_Ex SerialPortSwitch_Ex UHFInit UHFFree
    UHFGetPower UHFSetPower UHFGetFrequency UHFSetFrequency UHFSetFrequency_EX
    UHFGetVersion UHFReadCommand UHFReadStatus
    UHFInventory UHFGetReceived UHFStopGet UHFInventorySingle
    UHFInventoryAdvanced UHFGetInventoryAdvancedStatus UHFReadBuffer UHFGetBuffer
    UHFReadData UHFWriteData UHFEraseData UHFLockMem UHFKillTag
    UHFReadDataSingle UHFWriteDataSingle UHFEraseDataSingle UHFLockMemSingle UHFKillTagSingle
    UHFReadDataNoCnt UHFReadDataSingleNoCnt
    UHFAddSelect UHFDeleteSelect UHFGetSelect UHFGetSelectReceived UHFChooseSelect
    # Beside the operations: why the last call failed, texts, device paths,
    # the connect that stops a module first, the line's confirmed rate.
    UHFLastFailure UHFLastOsError UHFFailureText UHFTagErrorText UHFSetDevicePath
    UHFOpenStopAndConnect UHFGetLineBaudRate
    # Reader handles: open and close, the background inventory, and one call
    # per operation of the settings, inventory, buffered inventory, tag
    # access and Select families.
    UHFReaderOpen UHFReaderClose UHFReaderLastOsError UHFReaderSetCrc
    UHFReaderStartInventory UHFReaderStopInventory
    UHFReaderGetPower UHFReaderSetPower UHFReaderGetFrequency UHFReaderSetFrequency
    UHFReaderSetFrequency_EX UHFReaderGetVersion UHFReaderReadCommand UHFReaderReadStatus
    UHFReaderInventory UHFReaderGetReceived UHFReaderStopGet UHFReaderInventorySingle
    UHFReaderInventoryAdvanced UHFReaderGetInventoryAdvancedStatus UHFReaderReadBuffer
    UHFReaderGetBuffer
    UHFReaderReadData UHFReaderWriteData UHFReaderEraseData UHFReaderLockMem UHFReaderKillTag
    UHFReaderReadDataSingle UHFReaderWriteDataSingle UHFReaderEraseDataSingle
    UHFReaderLockMemSingle UHFReaderKillTagSingle UHFReaderReadDataNoCnt
    UHFReaderReadDataSingleNoCnt
    UHFReaderAddSelect UHFReaderDeleteSelect UHFReaderGetSelect UHFReaderChooseSelect
    UHFReaderGetSelectReceived
    # A tag's EPC as a URI.
    UHFEpcToUri)
string(REGEX MATCHALL "[TDBRVW] [A-Za-z_][A-Za-z0-9_@.]*" symbols "${defined}")
set(functions)
foreach(entry ${symbols})
  string(REGEX REPLACE "^([TDBRVW]) " "" name "${entry}")
  string(SUBSTRING "${entry}" 0 1 kind)
  if(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    continue()
  endif()
  list(FIND expected "${name}" at)
  if(at LESS 0)
    message(FATAL_ERROR "unexpected export: ${name}")
  endif()
  if(NOT kind STREQUAL "T")
    message(FATAL_ERROR "export ${name} is not a function (${kind})")
  endif()
  list(APPEND functions "${name}")
endforeach()
foreach(name ${expected})
  list(FIND functions "${name}" at)
  if(at LESS 0)
    message(FATAL_ERROR "missing export: ${name}")
  endif()
endforeach()
