/*
 * Checks what a PatchError shows to the user and what it keeps inside. Tables pair an error with
 * the exact text message() must return, so a changed prefix or escape fails under its own trace.
 * Further tests follow an errno through IoError into PatchError and a PatchError through an
 * IoError and back. The last one runs a Result through PC_TRY.
 */
#include "patchcore/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace patchcore {
namespace {

TEST(PatchError, DisplayTexts) {
  struct Case {
    PatchError error;
    const char* text;
  };
  // Most kinds put a fixed prefix before the detail. The signature kind drops the colon when it
  // has no detail, and other() shows its text with no prefix at all.
  const Case cases[] = {
      {PatchError(IoError(IoKind::Other, "disco cheio")), "erro de E/S: disco cheio"},
      {PatchError::bad_version("1.x"), "versao invalida: 1.x"},
      {PatchError::not_found("manifests/3.json"), "nao encontrado: manifests/3.json"},
      {PatchError::bad_signature(), "assinatura invalida"},
      {PatchError::bad_signature("latest.json (chave 0123456789abcdef)"),
       "assinatura invalida: latest.json (chave 0123456789abcdef)"},
      {PatchError::unsafe_path("../x"), "caminho inseguro: ../x"},
      {PatchError::hash_mismatch("data/a.bin"), "hash nao confere: data/a.bin"},
      {PatchError::game_running(), "o jogo esta em execucao"},
      {PatchError::network("HTTP 503"), "erro de rede: HTTP 503"},
      {PatchError::injected(), "falha injetada (teste)"},
      {PatchError::other("qualquer texto"), "qualquer texto"},
      {PatchError::cancelled(), "interrompido a pedido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(PatchError, OnlyIoHasAnUnderlyingCause) {
  // The assignment uses the implicit conversion from IoError. The raw errno must survive it next
  // to the broader kind.
  PatchError io = IoError::from_errno(ENOSPC);
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(io.io_error()->kind(), IoKind::StorageFull);
  EXPECT_EQ(io.io_error()->code(), ENOSPC);
  EXPECT_EQ(PatchError::network("x").io_error(), nullptr);
}

TEST(PatchError, ErrnoKinds) {
  struct Case {
    int err;
    IoKind kind;
  };
  // EACCES and EPERM share one kind, and EIO shows the fallback for an errno without a kind of its
  // own.
  const Case cases[] = {{ENOENT, IoKind::NotFound},
                        {EACCES, IoKind::PermissionDenied},
                        {EPERM, IoKind::PermissionDenied},
                        {ENOSPC, IoKind::StorageFull},
                        {EINTR, IoKind::Interrupted},
                        {EIO, IoKind::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(IoError::from_errno(c.err).kind(), c.kind);
  }
}

TEST(PatchError, TravelsInsideAnIoErrorUnchanged) {
  // Converting back must unwrap the carried error. Wrapping it again would give Kind::Io, a second
  // prefix and a non-null io_error().
  IoError carrier = IoError::carrying(PatchError::network("conexao recusada"));
  PatchError back = carrier;
  EXPECT_EQ(back.kind(), PatchError::Kind::Network);
  EXPECT_EQ(back.message(), "erro de rede: conexao recusada");
  EXPECT_EQ(back.io_error(), nullptr);
}

// A path from a signed manifest reaches the terminal inside the error text: its
// control bytes are shown escaped, never sent as they are.
TEST(PatchError, DisplayTextsEscapeControlBytes) {
  struct Case {
    PatchError error;
    std::string expected;
  };
  // Literals are split where the next character is a hex digit, since "\x07b" would read as one
  // escape. The nul case passes its length, 3 + 1 + 3 = 7, because a plain C string would end at
  // the nul.
  const Case kCases[] = {
      {PatchError::unsafe_path("a\x1b]0;pwned\x07" "b.txt"), "caminho inseguro: a\\x1b]0;pwned\\x07b.txt"},
      {PatchError::hash_mismatch("x\r\ny\x7f"), "hash nao confere: x\\x0d\\x0ay\\x7f"},
      {PatchError::other("c1 \xc2\x9b" "2J and \xc3\xa9"), "c1 \\u{9b}2J and \xc3\xa9"},
      {PatchError::not_found(std::string("nul\0end", 7)), "nao encontrado: nul\\x00end"},
      // Right-to-left override and isolate: "gpj.exe" would read as "exe.jpg".
      {PatchError::unsafe_path("a\u202egpj.exe"), "caminho inseguro: a\\u{202e}gpj.exe"},
      {PatchError::unsafe_path("\u2066x\u2069\u200f\u061c"), "caminho inseguro: \\u{2066}x\\u{2069}\\u{200f}\\u{61c}"},
      // Neighbours of the escaped ranges and a stray byte stay as they are.
      {PatchError::other("\u2029\u202f \xff"), "\u2029\u202f \xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.message(), c.expected);
  }
  // The payload itself stays as it was made, for code that compares it.
  EXPECT_EQ(PatchError::unsafe_path("a\x1b" "b").detail(), "a\x1b" "b");
}

Result<int> doubled(Result<int> in) {
  // PC_TRY returns the error from doubled() at once, so the multiplication runs only on a value.
  int v = PC_TRY(in);
  return v * 2;
}

TEST(PatchError, TryPropagatesTheError) {
  EXPECT_EQ(*doubled(21), 42);
  auto r = doubled(std::unexpected(PatchError::injected()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Injected);
}

}  // namespace
}  // namespace patchcore
