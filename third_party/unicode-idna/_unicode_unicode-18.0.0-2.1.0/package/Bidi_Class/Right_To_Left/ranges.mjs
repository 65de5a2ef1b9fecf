import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('wWQAgsAAABABACg1m_gqIBDCAXDAIACAEgqCDxeuA4NsMAAJAglwyvkeAjgCABEDgnCDAikBhRGm_hJeFjwegrBSg_gvg_RDh54Nf_jPGhsGskhPg_hPivj_j_');
