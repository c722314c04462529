# Fails when an HTTP client of the program goes past its one policy (platform/http_client_policy.cpp,
# which verifies peers, asks for TLS 1.2 or later, allows http and https only and bounds every wait):
#   cmake -DSOURCE_DIR=<tree> -P cmake/check_http_clients.cmake
# - a libcurl handle made, copied or wiped anywhere else (curl_easy_init, curl_easy_duphandle,
#   curl_easy_reset): it would not carry the policy;
# - a transfer run anywhere but the program's one transfer (platform/http_transfer.cpp, HttpTransfer:
#   curl_easy_perform, curl_multi_*): each caller gives its bounds and its sink there instead;
# - an option set anywhere else that is not one of a request's own (the list below): certificates, TLS,
#   schemes, redirects, proxies and time-outs are the policy's, and a new option is added here on purpose;
# - a client of another HTTP library (Qt Network, cpp-httplib).
# Every folder of cmake/module_arrows.txt is read but tests/, whose clients talk to their own loopback
# peers.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/ModuleArrows.cmake)

quorvel_check_begin("cmake -DSOURCE_DIR=<tree> -P check_http_clients.cmake")

set(policy_files platform/http_client_policy.h platform/http_client_policy.cpp)
# What a client may set on the handle the policy gave it: what to fetch and how, and where the answer goes.
set(request_options
    URL HTTPHEADER USERAGENT POST POSTFIELDS POSTFIELDSIZE_LARGE CUSTOMREQUEST
    WRITEFUNCTION WRITEDATA HEADERFUNCTION HEADERDATA ERRORBUFFER MAXFILESIZE_LARGE BUFFERSIZE)
set(handle_makers curl_easy_init curl_easy_duphandle curl_easy_reset)
set(transfer_file platform/http_transfer.cpp)
set(transfer_runners curl_easy_perform curl_multi_[a-z_]+)
set(other_clients QNetworkAccessManager httplib::Client httplib::SSLClient)

foreach(file IN LISTS policy_files)
  if(NOT EXISTS "${SOURCE_DIR}/${file}")
    quorvel_fault("${file}: missing; every HTTP client is made there")
  endif()
endforeach()
if(NOT EXISTS "${SOURCE_DIR}/${transfer_file}")
  quorvel_fault("${transfer_file}: missing; every HTTP transfer runs there")
endif()

set(tops "")
foreach(folder IN LISTS QUORVEL_ARROW_FOLDERS)
  string(REGEX REPLACE "/.*" "" top "${folder}")
  if(NOT top STREQUAL "tests")
    list(APPEND tops "${top}")
  endif()
endforeach()
list(REMOVE_DUPLICATES tops)

list(JOIN handle_makers "|" makers_pattern)
list(JOIN transfer_runners "|" runners_pattern)
list(JOIN other_clients "|" others_pattern)
set(count 0)
foreach(top IN LISTS tops)
  quorvel_source_files(files "${SOURCE_DIR}" "${top}")
  foreach(file IN LISTS files)
    math(EXPR count "${count} + 1")
    if(file IN_LIST policy_files)
      continue()
    endif()
    file(READ "${SOURCE_DIR}/${file}" text)
    if(NOT text MATCHES "CURLOPT_|curl_easy_|curl_multi_|${others_pattern}")
      continue()
    endif()
    # One list element per line: the characters that would split or join elements go first.
    string(REGEX REPLACE "[][;\\]" " " text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(at 0)
    foreach(line IN LISTS lines)
      math(EXPR at "${at} + 1")
      string(REGEX MATCHALL "(${makers_pattern})[ \t]*\\(" makers "${line}")
      foreach(maker IN LISTS makers)
        string(REGEX REPLACE "[ \t]*\\($" "" maker "${maker}")
        quorvel_fault("${file}:${at}: ${maker} outside platform/http_client_policy.cpp; make the client with NewHttpClient")
      endforeach()
      if(NOT file STREQUAL transfer_file)
        string(REGEX MATCHALL "(${runners_pattern})[ \t]*\\(" runners "${line}")
        foreach(runner IN LISTS runners)
          string(REGEX REPLACE "[ \t]*\\($" "" runner "${runner}")
          quorvel_fault("${file}:${at}: ${runner} outside ${transfer_file}; run the request with HttpTransfer")
        endforeach()
      endif()
      string(REGEX MATCHALL "CURLOPT_[A-Z0-9_]+" options "${line}")
      foreach(option IN LISTS options)
        string(REGEX REPLACE "^CURLOPT_" "" name "${option}")
        if(NOT name IN_LIST request_options)
          quorvel_fault("${file}:${at}: sets ${option}, which is not a request's own; the HTTP client policy (platform/http_client_policy.cpp) decides it")
        endif()
      endforeach()
      string(REGEX MATCHALL "(${others_pattern})" others "${line}")
      foreach(other IN LISTS others)
        quorvel_fault("${file}:${at}: ${other} is an HTTP client past the program's policy; use NewHttpClient")
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} HTTP client fault(s)")
endif()
message("HTTP clients hold to the policy: ${count} files")
