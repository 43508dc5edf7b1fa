#pragma once
// Images embedded in a task file as Base64 data URIs ("data:image/png;base64,...") under
// the keys "templateImg" and "templateBase64" become numbered files of the project
// version's folder ("1.png", "2.jpeg", ...), and the task file names them instead.
//
// Threads: any, one conversion of a folder at a time; the router runs it on "kThreadMisc",
// the thread of the store's reads and writes, so it sees the store's writes in order.
// Owns nothing beyond the call.

#include <stop_token>
#include <string>

// Reads the JSON file at json_path, writes its images into image_folder (ending with "/")
// and replaces the file by the document written compactly with sorted keys, also when it
// held no image. Numbering starts at 1 for each call, "templateImg" before
// "templateBase64", and skips numbers that files of image_folder already use. An image
// whose type is not a plain MIME subtype, or whose Base64 text does not decode, is left in
// place. A file that is missing, not writable by the user (no write bit at all, or write
// access refused), does not parse, or nests deeper than 512 levels stays as it was, and
// no image is written for it. A requested stop (the program's quit), seen before the
// file is read, while it is parsed, between images and before it is rewritten, ends the
// conversion: the images it wrote are removed and the file is not touched. False when the
// file was not rewritten.
bool ConvertTemplateFile(const std::string& json_path, const std::string& image_folder, std::stop_token stop = {});
