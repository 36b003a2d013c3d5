// The XML body of an S3 error reply, from which the upload reads its error fields.
#include <string>

#include "Platform/S3Client.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"Code", "Message", "RequestId", "Region", "Endpoint"}) (void)xmlElement(xml, name);
    return 0;
}
