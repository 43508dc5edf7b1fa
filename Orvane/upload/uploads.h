#pragma once
// Uploading a finished package to cloud storage, by one of two methods:
//   QiniuPutFile  the storage vendor's resumable multipart upload (vendor_client.h), resumed
//                 from the records in "<temporary folder>upload_recorder/" (upload_recorder.h)
//   HttpPutFile   one HTTP/1.1 PUT of the whole file to a URL the page supplies
// Both block the calling thread for the whole transfer; the program calls them on the
// packing worker (kThreadMisc), one upload at a time. They never throw: every outcome is
// the (message, code) pair. Upload tokens, Authorization headers and URL queries (which
// may hold a signature) and the user information of URLs are never printed or logged.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

struct UploadResult {
  std::string message;
  int code = 0;
};

// The PUT's guard against a peer that stalls or trickles: a transfer that moves fewer than
// bytesPerSecond × window bytes within `window` (counted from the last time it moved that
// many) ends with the result of a time-out.
struct LowSpeedLimit {
  std::int64_t bytesPerSecond = 1024;
  std::chrono::seconds window{60};
};

// Vendor upload of localPath as object `key` through the upload host `domain`
// ("https://up.example.com", or "http://..."; a bare host name is reached over https).
// Parts of 4 MiB (more when the file needs over 10000 parts) with their MD5, then the
// completion with the parts and the metadata {"metakey1":"metaval1","metakey2":"metaval2"}.
// Printed: "testNotify partNum:%d,remote md5:%s " per stored part and
// "testNotifyErr partNum:%d,%d %s " per failed attempt (code and message) on standard
// error, "uploading progress: %llu / %llu\r\n" (bytes stored, file size) per stored part
// on standard output.
// Results: ("OK", 200) when stored; an HTTP status with the server's error text (or the
// reason phrase); libcurl's error code and text when no answer came; (reason, 400) for a
// malformed token or an empty domain, with no request sent; ("file not found", -1) when
// localPath is not a readable regular file; (reason, -1) when the recorder folder cannot be
// made or the server's answer lacks what the protocol needs.
// A requested `stop` (the program's quit) aborts the request under way at once: (libcurl's
// text, CURLE_ABORTED_BY_CALLBACK, 42), no retry, no further part; the record goes as
// after any failure.
UploadResult QiniuPutFile(const std::string& domain, const std::string& uploadToken, const std::string& key,
                          const std::string& localPath, std::stop_token stop = {});

// PUT of localPath to url (http, or https with the peer verified against the system's CA
// store), the URL's path and query sent byte for byte as the request target (only spaces
// percent-encoded), the body streamed from the file in blocks of 512 KiB. A 5xx answer is
// retried on a new connection up to three times; each attempt is held to `limit`. Printed
// on standard output, each followed by "\n": "send request to [<url>]", "request=[<request
// head>]", "will retry, retryIndex: <n>", "Send request over, status=<status>,
// reason=<reason>" (URLs as webrequest::UrlForLog shows them: no user information, query or
// fragment, no raw control character).
// Results: (reason phrase, status) of the last answer; ("file not found", -1) when
// localPath is not a readable regular file; (description, code) of the exception that
// ended the attempt (the code is -1 when the exception carries none), which for a malformed
// URL, also one holding a byte below 0x20 or 0x7F, comes before any connection
// ("Syntax error: control character in URL", -1); ("cancelled", -1) when `stop` was
// requested (the program's quit): the connection is shut down at once, whatever the server
// does, and no further attempt is made.
UploadResult HttpPutFile(const std::string& url, const std::string& localPath, LowSpeedLimit limit = {},
                         std::stop_token stop = {});
