#!/usr/bin/env bash
# A shared library exports what its export macro marks and nothing else of its own: the
# manager library the manager, the CUDA facade interface, the exception type and
# NvidiaManager_Init (with their type information); zentho_conf and zentho_foundation
# their marked classes and functions. No template instantiation of the standard library.
#   check_exports.sh LIBRARY
set -euo pipefail
library=$1
case $library in
  # A DLL's export table, from its PE header.
  *.dll) symbols=$(x86_64-w64-mingw32-objdump -p "$library" |
           sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' |
           x86_64-w64-mingw32-c++filt) ;;
  *) symbols=$(nm -DC --defined-only "$library" | cut -d' ' -f3-) ;;
esac
prefixes='^((virtual |non-virtual )?thunk to |typeinfo for |typeinfo name for |vtable for |VTT for |construction vtable for Zentho::Exception-in-)?'
# What may leave each library, and what must.
case $(basename "$library") in
  *zentho_conf*)
    allowed="$prefixes(Zentho::Conf::IFormatCodecVideo(::|\$)|Zentho::PixFmtDescription::|Zentho::FilterPixelFormats\()"
    required=('Zentho::PixFmtDescription::Find(Zentho::PixFmt)'
              'Zentho::Conf::IFormatCodecVideo::CODEC_ID_H264[abi:cxx11]') ;;
  *zentho_foundation*)
    allowed="$prefixes(Zentho::(Exception|RefCounted)(::|\$)|Zentho::intrusive_ptr_(add_ref|release)\(|Zentho::(GetCallStack|FormatCallStack|ModuleAndOffset)(\[abi:cxx11\])?\(|boost::exception\$)"
    required=('typeinfo for Zentho::Exception' 'typeinfo for boost::exception'
              'Zentho::GetCallStack[abi:cxx11]()' 'Zentho::intrusive_ptr_release(Zentho::RefCounted const*)') ;;
  *)
    allowed="$prefixes"'(Zentho::Proc::(NvidiaManager|ICuda|ProcException)(::|$|\b)|Zentho::Proc::NvidiaManager_Init\(\)$|boost::exception$|boost::exception_detail::clone_base$|boost::wrapexcept<Zentho::Proc::ProcException>$)'
    required=('Zentho::Proc::NvidiaManager::Instance()' 'Zentho::Proc::NvidiaManager_Init()'
              'Zentho::Proc::NvidiaManager::ChooseBestDevice()' 'typeinfo for Zentho::Proc::ProcException'
              'Zentho::Proc::ICuda::~ICuda()') ;;
esac
unexpected=$(grep -Ev "$allowed" <<<"$symbols" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exported symbols in $library:"
  echo "$unexpected"
  exit 1
fi
for name in "${required[@]}"; do
  grep -qxF "$name" <<<"$symbols" || { echo "missing export: $name"; exit 1; }
done
echo "exports of $library are as intended ($(wc -l <<<"$symbols") symbols)"
