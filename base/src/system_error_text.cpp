/*
 * Gives an errno value a Portuguese text to show to people, with one text for codes that mean much
 * the same to them.
 */
#include "korvel_base/system_error_text.hpp"

#include <cerrno>
#include <cstring>

namespace korvel_base {

std::string system_error_text(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "permissão negada";
    case ENOENT:
      return "arquivo ou pasta inexistente";
    case ENOTDIR:
      return "um dos componentes do caminho não é uma pasta";
    case ENOSPC:
    case EDQUOT:
      return "não há espaço livre no disco";
    case EROFS:
      return "o disco é somente leitura";
    case EBUSY:
    case ETXTBSY:
      return "o arquivo está em uso";
    // Renaming onto a folder that is not empty may report either code.
    case EEXIST:
    case ENOTEMPTY:
      return "o destino já existe";
    case EXDEV:
      return "as pastas estão em discos diferentes";
    case ENOMEM:
      return "memória insuficiente";
    case EIO:
      return "erro de leitura ou gravação no disco";
    case ENAMETOOLONG:
      return "nome de arquivo longo demais";
    case ENOEXEC:
      return "o arquivo não é um programa executável";
    default:
      // strerror may reuse its buffer, so the text is copied into the returned string at once.
      return std::strerror(err);
  }
}

}  // namespace korvel_base
