// Job command files: read as a file is (the text check, the kind of file),
// parsed into a job description, and built into the job objects, which are
// encoded as a submission sends them.
#include <cstdio>

#include "fuzz/FuzzSupport.h"
#include "coremz/jcf/JcfJobBuilder.h"
#include "coremz/jcf/JobCommandFile.h"

namespace {
char env_home[] = "HOME=/home/tester";
char env_path[] = "PATH=/usr/bin";
char *fixed_environ[] = {env_home, env_path, nullptr};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    if (size == 0) return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (fp == nullptr) return 0;
    ParsedJob parsed;
    JcfError err;
    bool ok = JobCommandFile::parseStream(fp, "fuzz.cmd", parsed, err);
    std::fclose(fp);
    if (!ok) return 0;
    JcfJobBuilder b;
    b.submit_host = "login1.example";
    b.submit_dir = "/home/tester/jobs";
    b.schedd_host = "sched1.example";
    b.number = 1;
    b.now = 1900000000;
    b.environment = fixed_environ;
    b.jcf_text = string(reinterpret_cast<const char *>(data), int(size));
    Job *job = b.build(parsed, err);
    if (job != nullptr) {
        fuzz_encode_again(job);
        job->rel_ref(nullptr);
    }
    return 0;
}
