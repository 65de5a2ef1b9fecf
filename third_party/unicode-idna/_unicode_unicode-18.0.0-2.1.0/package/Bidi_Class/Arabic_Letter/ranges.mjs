import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('wYIABAAAMgvghCAhkOBGBJWAdahaKOifgvBEIgp4PKFhyPlqRg_Bg1gnMhyiOw4AgjDHJFl_KNWg_VKe4Nz_hPg_hPivjvBN');
