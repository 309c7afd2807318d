// Writes that a const document must refuse at compile time. Not part of any
// target: CheckConstDocumentWrites.cmake compiles it once per WRITE_CASE with
// DOCUMENT_QUALIFIER defined as const, where that write must fail to compile,
// and once with every write and DOCUMENT_QUALIFIER empty, which must compile.

#include <Qelt/JSONNode.h>

#ifndef WRITE_CASE
#define WRITE_CASE 0 // every write
#endif

void writeThrough(DOCUMENT_QUALIFIER Qelt::JSONNode& doc);

void writeThrough(DOCUMENT_QUALIFIER Qelt::JSONNode& doc) {
#if WRITE_CASE == 0 || WRITE_CASE == 1
    doc["value"] = "x";
#endif
#if WRITE_CASE == 0 || WRITE_CASE == 2
    doc["added"] = "y";
#endif
#if WRITE_CASE == 0 || WRITE_CASE == 3
    doc.root()["a"] = "x";
#endif
#if WRITE_CASE == 0 || WRITE_CASE == 4
    doc["a"]["b"] = "x";
#endif
#if WRITE_CASE == 0 || WRITE_CASE == 5
    *doc.get("value") = "x";
#endif
#if WRITE_CASE == 0 || WRITE_CASE == 6
    doc.get("a")->get("b")->operator=("x");
#endif
}
