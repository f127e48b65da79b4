/*
 * Builds a resource-only DLL for a test by writing the script into the folder, compiling it with
 * windres and linking the object with the mingw linker; either tool's nonzero exit becomes a
 * non-fatal test failure carrying the tool's output.
 */
#include "support/resource_module.h"

#include <gtest/gtest.h>

#include "support/peer_process.h"

namespace TestPeers {

std::string buildResourceModule(const std::string& folder, const std::string& script,
                                const std::string& moduleName) {
    writeFile(folder + "/module.rc", "#pragma code_page(65001)\n" + script);
    std::string output;
    if (runCommand({"x86_64-w64-mingw32-windres", "--preprocessor=cpp", "--preprocessor-arg=-P", "-c", "65001",
                    "-I", folder, "-O", "coff", "-i", folder + "/module.rc", "-o", folder + "/module.o"},
                   &output) != 0) {
        ADD_FAILURE() << "windres: " << output;
        return std::string();
    }
    const std::string module = folder + "/" + moduleName;
    // --entry=0 and -nostdlib link no entry point and no libraries, so the module holds resources
    // only.
    if (runCommand({"x86_64-w64-mingw32-ld", "--dll", "--entry=0", "-nostdlib", "-o", module, folder + "/module.o"},
                   &output) != 0) {
        ADD_FAILURE() << "ld: " << output;
        return std::string();
    }
    return module;
}

}  // namespace TestPeers
