// One Zarar window through the transport, for the benchmark: a whole file sent as one
// PUT_WINDOW of a fresh generation, or one GET_WINDOW of a published file written to a file.
//
//   zarar_window put ADDRESS PORT IDENTITY KNOWN_HOSTS REPO_ID PATH FILE SHA256
//   zarar_window get ADDRESS PORT IDENTITY KNOWN_HOSTS REPO_ID PATH SIZE SHA256 GENERATION
//                    REVISION OUT
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/uuid.h"
#include "zarar/transport.h"

using namespace vantle;
using namespace vantle::zarar;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "put" || argc != 10) && (mode != "get" || argc != 13)) {
    std::fprintf(stderr, "usage: see the head of zarar_window.cpp\n");
    return 2;
  }
  Outcome<Transport> t = NewTransport(Config{.Address = argv[2],
                                             .IdentityFile = argv[4],
                                             .KnownHosts = argv[5],
                                             .Port = std::stoll(argv[3])});
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().message().c_str());
    return 1;
  }
  Request r{.Schema = std::string(Schema), .RequestID = Uuid::random().str()};
  r.Identity.LogicalRepoID = argv[6];
  r.Identity.LogicalPath = argv[7];
  Outcome<Response> done;
  if (mode == "put") {
    Outcome<File> in = openFile(argv[8], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (!in || ::fstat(in->fd(), &st) != 0) {
      std::fprintf(stderr, "cannot open %s\n", argv[8]);
      return 1;
    }
    r.Operation = PutWindow;
    r.Identity.GenerationID = Uuid::random().str();
    r.Identity.ExpectedSize = st.st_size;
    r.Identity.SHA256 = argv[9];
    r.PayloadSize = st.st_size;
    FileReader source(*in);
    done = t->Do(Context::Background(), r, &source, {});
  } else {
    Outcome<File> out = openFile(argv[12], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().message().c_str());
      return 1;
    }
    r.Operation = GetWindow;
    r.Identity.ExpectedSize = std::stoll(argv[8]);
    r.Identity.SHA256 = argv[9];
    r.Identity.GenerationID = argv[10];
    r.Revision = std::stoll(argv[11]);
    r.TransferID = Uuid::random().str();
    r.ConfirmationToken = Uuid::random().str();
    r.PayloadSize = r.Identity.ExpectedSize;
    FileWriter sink(*out);
    done = t->Do(Context::Background(), r, nullptr, {&sink});
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("%s %lld %lld\n", done->Status.c_str(),
              static_cast<long long>(done->Result->Offset),
              static_cast<long long>(done->Result->Revision));
  return 0;
}
